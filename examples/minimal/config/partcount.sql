-- A task of one's own in LINE1: partcount (src/partcount.c), found along
-- KXPATH as bin/partcount, with tags of its own for its slot 04.
INSERT INTO OBJECT VALUES ('PC_CMD', 'LINE1', 'DIGITAL', '1 start, 0 stop partcount', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PC_STATUS', 'LINE1', 'ANALOG', 'status of partcount', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PC_MSG', 'LINE1', 'MESSAGE', 'message of partcount', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PC_TEXT', 'LINE1', 'MESSAGE', 'status of partcount as a word', ' ', ' ', ' ', ' ', '16', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PC_NAME', 'LINE1', 'MESSAGE', 'name of partcount', ' ', ' ', ' ', ' ', '32', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PC_DESC', 'LINE1', 'MESSAGE', 'description of partcount', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO SYS VALUES ('LINE1', '04', 'R', 'partcount', 'counts the changes of SPEED', 'PC_CMD', 'PC_STATUS', 'PC_MSG', 'PC_TEXT', 'PC_NAME', 'PC_DESC', '4', '0', 'bin/partcount', ' ', ' ', ' ');
