// Library-wide switches that only a display program sets.
#include "graphics/grhost.h"

int gr_runtime_mode = 0;
void* gr_display_context = nullptr;
