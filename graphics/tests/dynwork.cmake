# Dynamic object workers at run time: threshold tables, PAINT's colours and
# blink mode, BAR, MESSAGE, SYMBOL, ANTLEG and its history replies, PEN's
# record handed to its chart, RTGBEEP, RTGPRINT and RTGSCREEN, previews and
# the number-picture conversion, against the recording display layer. The
# ANTLEG reply reader's fuzz target replays its seed corpus in every build.
kx_test(graphics_dynwork_test SOURCES tests/dynwork_test.cpp tests/dynworkers_test.cpp LIBS kxdrwbuild kxgrtest)
kx_fuzz_replay(graphics_antleg_fuzz_replay SUITE AntlegFuzz CORPUS graphics/tests/antleg-corpus
               SOURCES tests/antleg_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(antleg_fuzz tests/antleg_fuzz_target.cpp)
  target_link_libraries(antleg_fuzz PRIVATE kxdrwbuild kxgrtest)
  target_compile_options(antleg_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(antleg_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(antleg_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
endif()
