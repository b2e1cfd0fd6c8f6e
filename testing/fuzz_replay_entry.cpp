// One fuzz target's seed-corpus replay: the names the build gives
// (FUZZ_SUITE, FUZZ_CORPUS, FUZZ_MIN_SEEDS) handed to the shared test.
#include "testing/fuzz_replay.h"

#define KX_FUZZ_TEXT2(x) #x
#define KX_FUZZ_TEXT(x) KX_FUZZ_TEXT2(x)

namespace {

[[maybe_unused]] const bool registered =
    kxt::register_fuzz_replay(KX_FUZZ_TEXT(FUZZ_SUITE), FUZZ_CORPUS, FUZZ_MIN_SEEDS);

}  // namespace
