// The null kernel layer: empty functions that ignore their arguments and
// answer constants.
#include "common/tags/nullkx.h"

// Lets code that calls the kernel through a KxFuncs table run with no kernel behind it: most calls
// answer 0, so callers carry on as after a success, while a forced write and the error query
// answer -1.
int null_kx_read(int, const uint32_t*, int, void*) { return 0; }
int null_kx_read_no_clear(int, const uint32_t*, int, void*) { return 0; }
int null_kx_write(int, const uint32_t*, int, const void*) { return 0; }
int null_kx_forced_write(int, const uint32_t*, int, const void*) { return -1; }
int null_kx_change_read(int, const uint32_t*, int, uint32_t*, void*) { return 0; }
int null_kx_test_chng(int, const uint32_t*, int, uint16_t*) { return 0; }
int null_kx_set_chng(int, const uint32_t*, int) { return 0; }
int null_kx_clear_chng(int, const uint32_t*, int) { return 0; }
int null_kx_set_wait(int, const uint32_t*, int) { return 0; }
int null_kx_clear_wait(int, const uint32_t*, int) { return 0; }
int null_kx_get_tag_info(const uint32_t*, int, int16_t*, int16_t*) { return 0; }
int null_kx_get_type(int, ktype*) { return 0; }
int null_kx_lock(int) { return 0; }
int null_kx_unlock(int) { return 0; }
int null_kx_wait(int, int) { return 0; }
int null_kx_errno(int) { return -1; }

// The entries are matched to the fields of KxFuncs by position. Neighbours such as set_chng and
// clear_chng share a signature, so a swapped pair would still compile; a field added to the struct
// needs its entry at the same place here.
const KxFuncs kx_null_funcs = {
    null_kx_read,       null_kx_read_no_clear, null_kx_write,     null_kx_forced_write,
    null_kx_change_read, null_kx_test_chng,    null_kx_set_chng,  null_kx_clear_chng,
    null_kx_set_wait,   null_kx_clear_wait,    null_kx_get_tag_info, null_kx_get_type,
    null_kx_lock,       null_kx_unlock,        null_kx_wait,      null_kx_errno,
    kx_caller_stride,
};
