// The drawing library interface while no drawing library is installed:
// every operation fails and the library counts as missing (see drawlib.h).
#include "tablegen/drawlib.h"

namespace {

int missing_start(const char*) { return -1; }
int missing_stop() { return -1; }
int missing_pass(const DrawingEntry*, int) { return -1; }
int missing_clean(const char*) { return -1; }
const char* missing_text(const char* key) { return key; }

const DrawLib kMissing = {"drawing library", 0,           missing_start, missing_stop,
                          missing_pass,      missing_clean, missing_text};

}  // namespace

const DrawLib* drawlib_bound() { return &kMissing; }
