-- The tasks of each domain; sequence 00 is the domain's run-time manager.
CREATE TABLE SYS (SYSDOMAIN CHAR(16), SYSSEQ CHAR(4), SYSFLAGS CHAR(8), SYSNAME CHAR(32),
  SYSDESCR CHAR(80), SYSCMDTAG CHAR(40), SYSSTATTAG CHAR(40), SYSMSGTAG CHAR(40),
  SYSTXTTAG CHAR(40), SYSNAMTAG CHAR(40), SYSDSCTAG CHAR(40), SYSORDER CHAR(5), SYSPRIO CHAR(5),
  SYSPROGRAM CHAR(128), SYSAPPPATH CHAR(128), SYSPGMPATH CHAR(128), SYSARGS CHAR(128));
CREATE UNIQUE INDEX SYSSEQ ON SYS (SYSDOMAIN, SYSSEQ);
INSERT INTO SYS VALUES ('SHARED', '00', 'R', 'overseer', 'run-time manager of SHARED', 'SH_TASK_CMD[0]', 'SH_TASK_STATUS[0]', 'SH_TASK_MSG[0]', 'SH_TASK_TEXT[0]', 'SH_TASK_NAME[0]', 'SH_TASK_DESC[0]', '0', '0', 'overseer', ' ', ' ', ' ');
INSERT INTO SYS VALUES ('LINE1', '00', 'R', 'overseer', 'run-time manager of LINE1', 'L1_TASK_CMD[0]', 'L1_TASK_STATUS[0]', 'L1_TASK_MSG[0]', 'L1_TASK_TEXT[0]', 'L1_TASK_NAME[0]', 'L1_TASK_DESC[0]', '0', '0', 'overseer', ' ', ' ', ' ');
INSERT INTO SYS VALUES ('LINE1', '01', 'R', 'clock', 'clock of the line', 'L1_TASK_CMD[1]', 'L1_TASK_STATUS[1]', 'L1_TASK_MSG[1]', 'L1_TASK_TEXT[1]', 'L1_TASK_NAME[1]', 'L1_TASK_DESC[1]', '1', '0', 'bin/demotask', ' ', ' ', '-n clock -c L1_SECTIME -b L1_BEAT');
INSERT INTO SYS VALUES ('LINE1', '02', 'R', 'histsrv', 'historian', 'L1_TASK_CMD[2]', 'L1_TASK_STATUS[2]', 'L1_TASK_MSG[2]', 'L1_TASK_TEXT[2]', 'L1_TASK_NAME[2]', 'L1_TASK_DESC[2]', '2', '0', 'bin/histsrv', ' ', ' ', '-m L1_HISTMBX -C L1_ROWS');
INSERT INTO SYS VALUES ('LINE1', '03', 'R', 'VALSCRIBE', 'data point logger', 'L1_TASK_CMD[3]', 'L1_TASK_STATUS[3]', 'L1_TASK_MSG[3]', 'L1_TASK_TEXT[3]', 'L1_TASK_NAME[3]', 'L1_TASK_DESC[3]', '3', '0', 'bin/valscribe', ' ', ' ', ' ');
