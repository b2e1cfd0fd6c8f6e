
CREATE TABLE DOMAIN (DMNNAME CHAR(16), DMNPARENT CHAR(16), DMNDESCR CHAR(40), DMNINST CHAR(4));
CREATE UNIQUE INDEX DMNNAME ON DOMAIN (DMNNAME);
INSERT INTO DOMAIN VALUES ('SHARED', ' ', 'the plant', '1');

CREATE TABLE TYPE (SEGTYPE CHAR(8), SEGSEGMENT CHAR(9), SEGELEMCNT CHAR(9), SEGELEMSIZ CHAR(9),
  SEGTYPENBR CHAR(9), SEGDOMAIN CHAR(16), SEGDELCNT CHAR(9));
CREATE UNIQUE INDEX TYPESEG ON TYPE (SEGTYPE, SEGSEGMENT);
INSERT INTO TYPE VALUES ('DIGITAL', '00', '1', '2', '0', ' ', '0');
INSERT INTO TYPE VALUES ('ANALOG', '01', '1', '2', '1', ' ', '0');
INSERT INTO TYPE VALUES ('FLOAT', '02', '1', '8', '2', ' ', '0');
INSERT INTO TYPE VALUES ('MESSAGE', '03', '1', '8', '3', ' ', '0');
INSERT INTO TYPE VALUES ('LONGANA', '04', '1', '4', '4', ' ', '0');
INSERT INTO TYPE VALUES ('MAILBOX', '05', '1', '22', '5', ' ', '0');

CREATE TABLE OBJECT (TAGNAME CHAR(32), TAGDOMAIN CHAR(16), TAGTYPE CHAR(8), TAGDESCR CHAR(80),
  TAGDEFAULT CHAR(80), TAGSEGMENT CHAR(9), TAGOFFSET CHAR(9), TAGDIMEN CHAR(19),
  TAGMSGLEN CHAR(5), TAGPERWHEN CHAR(8), TAGCHGBITS CHAR(3), TAGFLAGS CHAR(4));
CREATE UNIQUE INDEX OBJNAME ON OBJECT (TAGNAME);
INSERT INTO OBJECT VALUES ('SH_CMD', 'SHARED', 'ANALOG', 'domain command: 1 stop, 5 full restart, 6 start missing tasks', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_ARG', 'SHARED', 'ANALOG', 'command argument', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TEXT', 'SHARED', 'MESSAGE', 'command text argument', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_RESTART', 'SHARED', 'DIGITAL', 'set by the manager when the domain is set up', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_SHUTDOWN', 'SHARED', 'DIGITAL', '1 stops the domain (and, for SHARED, every domain)', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_ENV', 'SHARED', 'MESSAGE', 'program and application directory, domain, application, user', ' ', ' ', ' ', '5', '128', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('TASK_CMD', 'SHARED', 'DIGITAL', '1 start, 0 stop the task', ' ', ' ', ' ', '4', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('TASK_STATUS', 'SHARED', 'ANALOG', '0 shut down, 1 running, 2 error, 3 starting, 4 stopping', ' ', ' ', ' ', '4', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('TASK_MSG', 'SHARED', 'MESSAGE', 'message of the task', ' ', ' ', ' ', '4', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('TASK_TEXT', 'SHARED', 'MESSAGE', 'status as a word', ' ', ' ', ' ', '4', '16', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('TASK_NAME', 'SHARED', 'MESSAGE', 'task name', ' ', ' ', ' ', '4', '32', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('TASK_DESC', 'SHARED', 'MESSAGE', 'task description', ' ', ' ', ' ', '4', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PUMP_COUNT', 'SHARED', 'LONGANA', 'heartbeat of the pump task', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('VALVE_COUNT', 'SHARED', 'LONGANA', 'heartbeat of the valve task', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('TEMP', 'SHARED', 'FLOAT', 'tank temperatures', '20.5', ' ', ' ', '4', ' ', 'TIMED', 'ON', ' ');
INSERT INTO OBJECT VALUES ('LEVEL', 'SHARED', 'ANALOG', 'tank level', '12', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('MIX_GO', 'SHARED', 'DIGITAL', 'a change runs the procedure mix', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('MIX_SEL', 'SHARED', 'ANALOG', 'which tank temperature mix reads (0..3)', '0', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('MIX_LIMIT', 'SHARED', 'ANALOG', 'temperature limit of mix', '50', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('MIX_OUT', 'SHARED', 'ANALOG', 'mix result: the chosen temperature plus the level', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('MIX_HOT', 'SHARED', 'DIGITAL', 'mix result: 1 when the chosen temperature is above the limit', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('NET_POLL', 'SHARED', 'DIGITAL', 'a change makes the PLC task read its block', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('GREETING', 'SHARED', 'MESSAGE', 'a greeting', 'hello plant', ' ', ' ', ' ', '40', ' ', ' ', ' ');

CREATE TABLE SYS (SYSDOMAIN CHAR(16), SYSSEQ CHAR(4), SYSFLAGS CHAR(8), SYSNAME CHAR(32),
  SYSDESCR CHAR(80), SYSCMDTAG CHAR(40), SYSSTATTAG CHAR(40), SYSMSGTAG CHAR(40),
  SYSTXTTAG CHAR(40), SYSNAMTAG CHAR(40), SYSDSCTAG CHAR(40), SYSORDER CHAR(5), SYSPRIO CHAR(5),
  SYSPROGRAM CHAR(128), SYSAPPPATH CHAR(128), SYSPGMPATH CHAR(128), SYSARGS CHAR(128));
CREATE UNIQUE INDEX SYSSEQ ON SYS (SYSDOMAIN, SYSSEQ);
INSERT INTO SYS VALUES ('SHARED', '00', 'R', 'overseer', 'run-time manager', 'TASK_CMD[0]', 'TASK_STATUS[0]', 'TASK_MSG[0]', 'TASK_TEXT[0]', 'TASK_NAME[0]', 'TASK_DESC[0]', '0', '0', 'overseer', ' ', ' ', ' ');
INSERT INTO SYS VALUES ('SHARED', '01', 'R', 'pump', 'feed pump', 'TASK_CMD[1]', 'TASK_STATUS[1]', 'TASK_MSG[1]', 'TASK_TEXT[1]', 'TASK_NAME[1]', 'TASK_DESC[1]', '1', '0', 'bin/demotask', ' ', ' ', '-n pump -b PUMP_COUNT');
INSERT INTO SYS VALUES ('SHARED', '02', 'R', 'valve', 'outlet valve', 'TASK_CMD[2]', 'TASK_STATUS[2]', 'TASK_MSG[2]', 'TASK_TEXT[2]', 'TASK_NAME[2]', 'TASK_DESC[2]', '2', '0', 'bin/demotask', ' ', ' ', '-n valve -b VALVE_COUNT');
INSERT INTO SYS VALUES ('SHARED', '03', 'R', 'tovren', 'math-and-logic procedures', 'TASK_CMD[3]', 'TASK_STATUS[3]', 'TASK_MSG[3]', 'TASK_TEXT[3]', 'TASK_NAME[3]', 'TASK_DESC[3]', '3', '0', 'bin/tovren', ' ', ' ', ' ');

CREATE TABLE GLOBAL (GLBDOMAIN CHAR(16), GLBNUMBER CHAR(9), GLBTAG CHAR(40));
CREATE UNIQUE INDEX GLBNUMBER ON GLOBAL (GLBDOMAIN, GLBNUMBER);
INSERT INTO GLOBAL VALUES ('SHARED', '1', 'SH_CMD');
INSERT INTO GLOBAL VALUES ('SHARED', '2', 'SH_ARG');
INSERT INTO GLOBAL VALUES ('SHARED', '3', 'SH_TEXT');
INSERT INTO GLOBAL VALUES ('SHARED', '4', 'SH_RESTART');
INSERT INTO GLOBAL VALUES ('SHARED', '5', 'SH_SHUTDOWN');
INSERT INTO GLOBAL VALUES ('SHARED', '50', 'SH_ENV[0]');
INSERT INTO GLOBAL VALUES ('SHARED', '51', 'SH_ENV[1]');
INSERT INTO GLOBAL VALUES ('SHARED', '52', 'SH_ENV[2]');
INSERT INTO GLOBAL VALUES ('SHARED', '53', 'SH_ENV[3]');
INSERT INTO GLOBAL VALUES ('SHARED', '54', 'SH_ENV[4]');

CREATE TABLE MLSOURCE (MLSDOMAIN CHAR(16), MLSSOURCE CHAR(18), MLSACTIVE CHAR(2));
CREATE UNIQUE INDEX MLSSOURCE ON MLSOURCE (MLSDOMAIN, MLSSOURCE);
INSERT INTO MLSOURCE VALUES ('SHARED', 'MIX', '1');

CREATE TABLE MLPROC (MLPDOMAIN CHAR(16), MLPNAME CHAR(18), MLPKIND CHAR(2), MLPTRIG CHAR(40));
CREATE UNIQUE INDEX MLPNAME ON MLPROC (MLPDOMAIN, MLPNAME);
INSERT INTO MLPROC VALUES ('SHARED', 'mix', '1', 'MIX_GO');

CREATE TABLE NETSTA (NSLSTA CHAR(5), NSPORT CHAR(5), NSTEXT CHAR(32), NSADDR CHAR(5), NSFAMILY CHAR(2));
CREATE UNIQUE INDEX NSLSTA ON NETSTA (NSLSTA);
INSERT INTO NETSTA VALUES ('1', '0', 'AB:LOCAL', '15', '4');

CREATE TABLE NETDEV (NDNAME CHAR(16), NDTRIG CHAR(40));
CREATE UNIQUE INDEX NDNAME ON NETDEV (NDNAME);
INSERT INTO NETDEV VALUES ('PLCREAD', 'NET_POLL');

CREATE TABLE NETTAG (NTDEV CHAR(16), NTSEQ CHAR(4), NTTAG CHAR(40), NTLSTA CHAR(5), NTADDR CHAR(22), NTDTYPE CHAR(5));
CREATE UNIQUE INDEX NTSEQ ON NETTAG (NTDEV, NTSEQ);
INSERT INTO NETTAG VALUES ('PLCREAD', '1', 'LEVEL', '1', 'N7:0', '0');
INSERT INTO NETTAG VALUES ('PLCREAD', '2', 'MIX_LIMIT', '1', 'N7:1', '0');
INSERT INTO NETTAG VALUES ('PLCREAD', '3', 'MIX_HOT', '1', 'B3/0', '0');

CREATE TABLE NDISP (DISPLAY CHAR(16), DRAWING CHAR(32), SEQ CHAR(4));
INSERT INTO NDISP VALUES ('SHARED', 'tank.g', '1');
INSERT INTO NDISP VALUES ('SHARED', 'pumps.pls', '2');
