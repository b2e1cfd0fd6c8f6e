// The engine as programs of the installation link it: no operation is ever
// made to fail. Test programs link failpoints.cpp as an object of their own,
// whose definition then stands in for this one (an archive member is only
// taken for a symbol still undefined).
#include "scripthost/engine/engine_int.h"

bool bas_fail_now(int32_t) { return false; }
