-- a comment; with a semicolon
INSERT INTO T VALUES (2, 'x') /* block
 comment ; */ ;
/* unclosed