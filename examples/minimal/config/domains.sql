-- The domains: SHARED, the root domain that every application has, and
-- LINE1, the production line whose values are logged.
CREATE TABLE DOMAIN (DMNNAME CHAR(16), DMNPARENT CHAR(16), DMNDESCR CHAR(40), DMNINST CHAR(4));
CREATE UNIQUE INDEX DMNNAME ON DOMAIN (DMNNAME);
INSERT INTO DOMAIN VALUES ('SHARED', ' ', 'the whole plant', '1');
INSERT INTO DOMAIN VALUES ('LINE1', 'SHARED', 'production line 1', '1');

-- One segment per kind of tag; tabmill counts the tags of each segment.
CREATE TABLE TYPE (SEGTYPE CHAR(8), SEGSEGMENT CHAR(9), SEGELEMCNT CHAR(9), SEGELEMSIZ CHAR(9),
  SEGTYPENBR CHAR(9), SEGDOMAIN CHAR(16), SEGDELCNT CHAR(9));
CREATE UNIQUE INDEX TYPESEG ON TYPE (SEGTYPE, SEGSEGMENT);
INSERT INTO TYPE VALUES ('DIGITAL', '00', '1', '2', '0', ' ', '0');
INSERT INTO TYPE VALUES ('ANALOG', '01', '1', '2', '1', ' ', '0');
INSERT INTO TYPE VALUES ('FLOAT', '02', '1', '8', '2', ' ', '0');
INSERT INTO TYPE VALUES ('MESSAGE', '03', '1', '8', '3', ' ', '0');
INSERT INTO TYPE VALUES ('LONGANA', '04', '1', '4', '4', ' ', '0');
INSERT INTO TYPE VALUES ('MAILBOX', '05', '1', '22', '5', ' ', '0');
