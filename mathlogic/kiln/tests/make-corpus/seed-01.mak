# comment
TOVRENOBJS = glvars \
  tovrenproc*

USEROBJS = "a b.c" c.c
