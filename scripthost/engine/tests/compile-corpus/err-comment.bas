Sub A
 /* open
