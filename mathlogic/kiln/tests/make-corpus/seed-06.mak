CFLAGS = a \
# inside
 b \