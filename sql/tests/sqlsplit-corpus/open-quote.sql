INSERT INTO T VALUES (3, 'never closed);
SELECT * FROM T;
