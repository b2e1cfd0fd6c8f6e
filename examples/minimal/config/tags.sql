-- Every tag of the application: name, domain, kind, description, default
-- value; the address columns (TAGSEGMENT, TAGOFFSET) are left blank for
-- tabmill to fill.
CREATE TABLE OBJECT (TAGNAME CHAR(32), TAGDOMAIN CHAR(16), TAGTYPE CHAR(8), TAGDESCR CHAR(80),
  TAGDEFAULT CHAR(80), TAGSEGMENT CHAR(9), TAGOFFSET CHAR(9), TAGDIMEN CHAR(19),
  TAGMSGLEN CHAR(5), TAGPERWHEN CHAR(8), TAGCHGBITS CHAR(3), TAGFLAGS CHAR(4));
CREATE UNIQUE INDEX OBJNAME ON OBJECT (TAGNAME);

-- The run-time manager's tags of SHARED.
INSERT INTO OBJECT VALUES ('SH_CMD', 'SHARED', 'ANALOG', 'domain command', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_ARG', 'SHARED', 'ANALOG', 'command argument', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TEXT', 'SHARED', 'MESSAGE', 'command text argument', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_RESTART', 'SHARED', 'DIGITAL', 'set when the domain is set up', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_SHUTDOWN', 'SHARED', 'DIGITAL', '1 stops every domain', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TASK_CMD', 'SHARED', 'DIGITAL', '1 start, 0 stop the task', ' ', ' ', ' ', '1', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TASK_STATUS', 'SHARED', 'ANALOG', 'task status', ' ', ' ', ' ', '1', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TASK_MSG', 'SHARED', 'MESSAGE', 'task message', ' ', ' ', ' ', '1', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TASK_TEXT', 'SHARED', 'MESSAGE', 'task status as a word', ' ', ' ', ' ', '1', '16', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TASK_NAME', 'SHARED', 'MESSAGE', 'task name', ' ', ' ', ' ', '1', '32', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SH_TASK_DESC', 'SHARED', 'MESSAGE', 'task description', ' ', ' ', ' ', '1', '80', ' ', ' ', ' ');

-- The run-time manager's tags of LINE1, and those of its three tasks.
INSERT INTO OBJECT VALUES ('L1_CMD', 'LINE1', 'ANALOG', 'domain command', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_ARG', 'LINE1', 'ANALOG', 'command argument', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_TEXT', 'LINE1', 'MESSAGE', 'command text argument', ' ', ' ', ' ', ' ', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_RESTART', 'LINE1', 'DIGITAL', 'set when the domain is set up', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_SHUTDOWN', 'LINE1', 'DIGITAL', '1 stops LINE1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_TASK_CMD', 'LINE1', 'DIGITAL', '1 start, 0 stop the task', ' ', ' ', ' ', '4', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_TASK_STATUS', 'LINE1', 'ANALOG', 'task status', ' ', ' ', ' ', '4', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_TASK_MSG', 'LINE1', 'MESSAGE', 'task message', ' ', ' ', ' ', '4', '80', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_TASK_TEXT', 'LINE1', 'MESSAGE', 'task status as a word', ' ', ' ', ' ', '4', '16', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_TASK_NAME', 'LINE1', 'MESSAGE', 'task name', ' ', ' ', ' ', '4', '32', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_TASK_DESC', 'LINE1', 'MESSAGE', 'task description', ' ', ' ', ' ', '4', '80', ' ', ' ', ' ');

-- The line's own values: one tag of every kind.
INSERT INTO OBJECT VALUES ('L1_SECTIME', 'LINE1', 'LONGANA', 'clock: seconds since 1980-01-01', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_BEAT', 'LINE1', 'LONGANA', 'heartbeat of the clock task', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('MOTOR_ON', 'LINE1', 'DIGITAL', 'conveyor motor running', '0', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('SPEED', 'LINE1', 'ANALOG', 'conveyor speed in mm/s', '120', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('OVEN_TEMP', 'LINE1', 'FLOAT', 'oven temperatures in degrees C', '20.0', ' ', ' ', '3', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('BATCH_TEXT', 'LINE1', 'MESSAGE', 'name of the batch in production', 'none', ' ', ' ', ' ', '40', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('PARTS', 'LINE1', 'LONGANA', 'parts made today', '0', ' ', ' ', ' ', ' ', ' ', ' ', ' ');

-- The historian's request mailbox, the logger's reply mailbox and the
-- tags through which the logger takes statements while it runs.
INSERT INTO OBJECT VALUES ('L1_HISTMBX', 'LINE1', 'MAILBOX', 'requests to the historian', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_VSREPLY', 'LINE1', 'MAILBOX', 'replies to the data point logger', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
INSERT INTO OBJECT VALUES ('L1_ROWS', 'LINE1', 'LONGANA', 'rows the historian has stored', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
