Sub A
  x = &HFFF &N1A
  x = &HFFF &N17 / 1.5E2 - 70000 ^ PPPPPP7 / 1.5E2 - 70000 ^ PPPPPP
End Sub
