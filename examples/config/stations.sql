CREATE TABLE LANTAB (LRDOMAIN CHAR(16), LRTABLE CHAR(16), LRGROUP CHAR(40));
CREATE UNIQUE INDEX LRTABLE ON LANTAB (LRTABLE);
CREATE TABLE LANRECV (LNTABLE CHAR(16), LNSEQ CHAR(4), LNTAG CHAR(40), LNALIAS CHAR(48));
CREATE UNIQUE INDEX LNSEQ ON LANRECV (LNTABLE, LNSEQ);
CREATE TABLE LANMON (LMDOMAIN CHAR(16), LMSTATION CHAR(40), LMSTATE CHAR(40), LMPACKETS CHAR(40),
  LMNEXTSEQ CHAR(40), LMSEQERR CHAR(40), LMNETERR CHAR(40), LMMESSAGE CHAR(40));
CREATE UNIQUE INDEX LMSTATION ON LANMON (LMSTATION);

INSERT INTO OBJECT VALUES ('FLOW', 'PLANT', 'ANALOG', 'flow measured at the remote station FIELD1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('OUTSIDE', 'PLANT', 'FLOAT', 'outside temperature sent by FIELD1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('FD_STATE', 'PLANT', 'ANALOG', 'state of the LAN station FIELD1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('FD_PACKETS', 'PLANT', 'ANALOG', 'packets received from FIELD1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('FD_NEXTSEQ', 'PLANT', 'ANALOG', 'next sequence number expected from FIELD1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('FD_SEQERR', 'PLANT', 'ANALOG', 'sequence errors of FIELD1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('FD_NETERR', 'PLANT', 'ANALOG', 'network errors of FIELD1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('FD_MSG', 'PLANT', 'MESSAGE', 'message of the LAN station FIELD1', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('NW_CMD', 'PLANT', 'DIGITAL', '1 start, 0 stop the LAN receive task', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('NW_STATUS', 'PLANT', 'ANALOG', 'status of the LAN receive task', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('NW_MSG', 'PLANT', 'MESSAGE', 'message of the LAN receive task', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('NW_TEXT', 'PLANT', 'MESSAGE', 'status of the LAN receive task as a word', ' ', ' ', ' ', ' ', '16', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('NW_NAME', 'PLANT', 'MESSAGE', 'task name', ' ', ' ', ' ', ' ', '32', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('NW_DESC', 'PLANT', 'MESSAGE', 'task description', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');

INSERT INTO SYS VALUES ('PLANT', '04', 'R', 'NETWHARF', 'LAN receive task', 'NW_CMD', 'NW_STATUS', 'NW_MSG', 'NW_TEXT', 'NW_NAME', 'NW_DESC', '4', '0', 'bin/netwharf', ' ', ' ', ' ');

INSERT INTO LANTAB VALUES ('PLANT', 'FIELDTAGS', 'FIELD');
INSERT INTO LANRECV VALUES ('FIELDTAGS', '1', 'FLOW', ' ');
INSERT INTO LANRECV VALUES ('FIELDTAGS', '2', 'OUTSIDE', 'AIRTEMP');
INSERT INTO LANMON VALUES ('PLANT', 'FIELD1', 'FD_STATE', 'FD_PACKETS', 'FD_NEXTSEQ', 'FD_SEQERR', 'FD_NETERR', 'FD_MSG');

INSERT INTO LOGTAG VALUES ('PLANTLOG', '3', 'FLOW', ' ', '0', '0', '1');
INSERT INTO LOGTAG VALUES ('PLANTLOG', '4', 'OUTSIDE', ' ', '0', '0', '1');
