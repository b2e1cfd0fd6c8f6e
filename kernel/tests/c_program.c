/* A C program linked with librtcore: the header compiles as C and the
 * kx_* functions have C linkage. */
#include <stdio.h>

#include "kernel/kx.h"

int main(void) {
  ktype t = {0};
  t.kind = KX_KIND_MESSAGE;
  t.usize = 8;
  printf("%s\n%s\nstride %d\n", kx_get_title(), kx_get_copyrt(), kx_caller_stride(&t));
  return 0;
}
