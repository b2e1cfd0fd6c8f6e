# Date and time pictures: conversion, formatting and reading, with the
# reports checked through the recording display layer; the reader's fuzz
# target replays its seed corpus in every build.
kx_test(graphics_dtpic_test SOURCES tests/dtpic_test.cpp LIBS kxgrtest)
kx_fuzz_replay(graphics_dtpic_fuzz_replay SUITE DtpicFuzz CORPUS graphics/tests/dtpic-corpus
               SOURCES tests/dtpic_fuzz_target.cpp LIBS kxgraphics)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(dtpic_fuzz tests/dtpic_fuzz_target.cpp)
  target_link_libraries(dtpic_fuzz PRIVATE kxgraphics)
  target_compile_options(dtpic_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(dtpic_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(dtpic_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
endif()
