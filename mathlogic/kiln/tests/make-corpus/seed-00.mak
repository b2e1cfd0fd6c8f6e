CC = cc
CFLAGS = -c -O2
