// The real kernel's table and the process-wide binding of a table.
#include "common/tags/kxfuncs.h"

const KxFuncs kx_kernel_funcs = {
    kx_read,      kx_read_no_clear, kx_write,       kx_forced_write, kx_change_read, kx_test_chng,
    kx_set_chng,  kx_clear_chng,    kx_set_wait,    kx_clear_wait,   kx_get_tag_info, kx_get_type,
    kx_lock,      kx_unlock,        kx_wait,        kx_errno,        kx_caller_stride,
};

namespace {
const KxFuncs* g_bound = &kx_kernel_funcs;  // the program's choice of kernel layer
}

const KxFuncs* kxfuncs_bound() { return g_bound; }

void kxfuncs_bind(const KxFuncs* funcs) { g_bound = funcs ? funcs : &kx_kernel_funcs; }
