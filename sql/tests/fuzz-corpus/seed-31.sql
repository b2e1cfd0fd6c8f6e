SELECT K FROM W WHERE S = '0x10' AND I < 2.5 AND D >= ' -1.25 ' OR S <> '1e2' OR I = '+7.' OR D = '.5'
