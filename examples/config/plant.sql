CREATE TABLE LOGJOB (LJDOMAIN CHAR(16), LJTABLE CHAR(35), LJDB CHAR(31), LJSCHEMA CHAR(19), LJMBX CHAR(40));
CREATE UNIQUE INDEX LJTABLE ON LOGJOB (LJTABLE);
CREATE TABLE LOGTAG (LTTABLE CHAR(35), LTSEQ CHAR(4), LTTAG CHAR(40), LTTRIG CHAR(40), LTCOUNT CHAR(9),
  LTUNIT CHAR(1), LTEXC CHAR(1));
CREATE UNIQUE INDEX LTSEQ ON LOGTAG (LTTABLE, LTSEQ);
CREATE TABLE LOGOPT (LODOMAIN CHAR(16), LOSCHEMA CHAR(19), LOMAX CHAR(9));
CREATE UNIQUE INDEX LOSCHEMA ON LOGOPT (LODOMAIN, LOSCHEMA);
CREATE TABLE LOGDYN (LDDOMAIN CHAR(16), LDCMD CHAR(40), LDRESULT CHAR(40), LDFILE CHAR(40), LDSAVE CHAR(40),
  LDRELOAD CHAR(40));
CREATE UNIQUE INDEX LDDOMAIN ON LOGDYN (LDDOMAIN);

INSERT INTO DOMAIN VALUES ('PLANT', 'SHARED', 'the logging domain', '1');

INSERT INTO OBJECT VALUES ('PL_CMD', 'PLANT', 'ANALOG', 'domain command of PLANT', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_ARG', 'PLANT', 'ANALOG', 'command argument', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_TEXT', 'PLANT', 'MESSAGE', 'command text argument', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_RESTART', 'PLANT', 'DIGITAL', 'set by the manager when the domain is set up', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_SHUTDOWN', 'PLANT', 'DIGITAL', '1 stops the domain PLANT', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_ENV', 'PLANT', 'MESSAGE', 'program and application directory, domain, application, user', ' ', ' ', ' ', '5', '128', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_TASK_CMD', 'PLANT', 'DIGITAL', '1 start, 0 stop the task', ' ', ' ', ' ', '4', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_TASK_STATUS', 'PLANT', 'ANALOG', '0 shut down, 1 running, 2 error, 3 starting, 4 stopping', ' ', ' ', ' ', '4', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_TASK_MSG', 'PLANT', 'MESSAGE', 'message of the task', ' ', ' ', ' ', '4', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_TASK_TEXT', 'PLANT', 'MESSAGE', 'status as a word', ' ', ' ', ' ', '4', '16', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_TASK_NAME', 'PLANT', 'MESSAGE', 'task name', ' ', ' ', ' ', '4', '32', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_TASK_DESC', 'PLANT', 'MESSAGE', 'task description', ' ', ' ', ' ', '4', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SECTIME', 'PLANT', 'LONGANA', 'the clock: local time in seconds since 1980-01-01', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PL_BEAT', 'PLANT', 'LONGANA', 'heartbeat of the clock task', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('HISTMBX', 'PLANT', 'MAILBOX', 'request mailbox of the historian histsrv', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('VSREPLY', 'PLANT', 'MAILBOX', 'reply mailbox of the data point logger', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('VS_CMD', 'PLANT', 'MESSAGE', 'log statements for valscribe', ' ', ' ', ' ', ' ', '128', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('VS_RESULT', 'PLANT', 'ANALOG', 'result code of the last log statement', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('VS_SAVE', 'PLANT', 'DIGITAL', 'a change saves valscribe.dyn', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('VS_RELOAD', 'PLANT', 'DIGITAL', 'a change reloads valscribe.dyn', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('LOGROWS', 'PLANT', 'LONGANA', 'rows the historian has stored', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');

INSERT INTO SYS VALUES ('PLANT', '00', 'R', 'overseer', 'run-time manager of PLANT', 'PL_TASK_CMD[0]', 'PL_TASK_STATUS[0]', 'PL_TASK_MSG[0]', 'PL_TASK_TEXT[0]', 'PL_TASK_NAME[0]', 'PL_TASK_DESC[0]', '0', '0', 'overseer', ' ', ' ', ' ');
INSERT INTO SYS VALUES ('PLANT', '01', 'R', 'clock', 'clock of the plant', 'PL_TASK_CMD[1]', 'PL_TASK_STATUS[1]', 'PL_TASK_MSG[1]', 'PL_TASK_TEXT[1]', 'PL_TASK_NAME[1]', 'PL_TASK_DESC[1]', '1', '0', 'bin/demotask', ' ', ' ', '-n clock -c SECTIME -b PL_BEAT');
INSERT INTO SYS VALUES ('PLANT', '02', 'R', 'histsrv', 'historian', 'PL_TASK_CMD[2]', 'PL_TASK_STATUS[2]', 'PL_TASK_MSG[2]', 'PL_TASK_TEXT[2]', 'PL_TASK_NAME[2]', 'PL_TASK_DESC[2]', '2', '0', 'bin/histsrv', ' ', ' ', '-m HISTMBX -C LOGROWS');
INSERT INTO SYS VALUES ('PLANT', '03', 'R', 'VALSCRIBE', 'data point logger', 'PL_TASK_CMD[3]', 'PL_TASK_STATUS[3]', 'PL_TASK_MSG[3]', 'PL_TASK_TEXT[3]', 'PL_TASK_NAME[3]', 'PL_TASK_DESC[3]', '3', '0', 'bin/valscribe', ' ', ' ', ' ');

INSERT INTO GLOBAL VALUES ('PLANT', '1', 'PL_CMD');
INSERT INTO GLOBAL VALUES ('PLANT', '2', 'PL_ARG');
INSERT INTO GLOBAL VALUES ('PLANT', '3', 'PL_TEXT');
INSERT INTO GLOBAL VALUES ('PLANT', '4', 'PL_RESTART');
INSERT INTO GLOBAL VALUES ('PLANT', '5', 'PL_SHUTDOWN');
INSERT INTO GLOBAL VALUES ('PLANT', '10', 'SECTIME');
INSERT INTO GLOBAL VALUES ('PLANT', '24', 'SECTIME');
INSERT INTO GLOBAL VALUES ('PLANT', '50', 'PL_ENV[0]');
INSERT INTO GLOBAL VALUES ('PLANT', '51', 'PL_ENV[1]');
INSERT INTO GLOBAL VALUES ('PLANT', '52', 'PL_ENV[2]');
INSERT INTO GLOBAL VALUES ('PLANT', '53', 'PL_ENV[3]');
INSERT INTO GLOBAL VALUES ('PLANT', '54', 'PL_ENV[4]');
INSERT INTO GLOBAL VALUES ('PLANT', '68', 'VSREPLY');

INSERT INTO LOGJOB VALUES ('PLANT', 'PLANTLOG', 'HIST', 'PLANTLOG', 'HISTMBX');
INSERT INTO LOGTAG VALUES ('PLANTLOG', '1', 'SECTIME', ' ', '0', '0', '1');
INSERT INTO LOGTAG VALUES ('PLANTLOG', '2', 'PL_BEAT', ' ', '2', '0', '0');
INSERT INTO LOGOPT VALUES ('PLANT', 'PLANTLOG', '1000');
INSERT INTO LOGDYN VALUES ('PLANT', 'VS_CMD', 'VS_RESULT', ' ', 'VS_SAVE', 'VS_RELOAD');
INSERT INTO NDISP VALUES ('PLANT', 'valve.g', '3');
INSERT INTO NDISP VALUES ('PLANT', 'area.pls', '4');
