# Dynamic object workers at run time: threshold tables, PAINT's colours and
# blink mode, BAR, MESSAGE, SYMBOL, ANTLEG and its history replies, PEN's
# record handed to its chart, RTGBEEP, RTGPRINT and RTGSCREEN, previews and
# the number-picture conversion, against the recording display layer. The
# ANTLEG reply reader's fuzz target replays its seed corpus in every build.
kx_test(graphics_dynwork_test SOURCES tests/dynwork_test.cpp tests/dynworkers_test.cpp LIBS kxdrwbuild kxgrtest)
kx_fuzz_replay(graphics_antleg_fuzz_replay SUITE AntlegFuzz CORPUS graphics/tests/antleg-corpus
               SOURCES tests/antleg_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
kx_fuzz_target(antleg_fuzz CORPUS graphics/tests/antleg-corpus
               SOURCES tests/antleg_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
