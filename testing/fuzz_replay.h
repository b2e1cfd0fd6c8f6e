// The seed-corpus replay shared by every fuzz target (fuzz_replay.cpp).
#pragma once

namespace kxt {

// Registers the test <suite>.SeedCorpus: it calls LLVMFuzzerTestOneInput
// once with each file of the folder corpus (relative to the source root) and
// fails when the folder holds fewer than min_seeds files. Returns true, so
// that a namespace-scope initializer can make the call before main.
bool register_fuzz_replay(const char* suite, const char* corpus, int min_seeds);

}  // namespace kxt
