# The trend chart worker: build, pens, element changes, history requests
# and replies, and the preview, checked through the recording display layer
# and the request channel. The reply reader's fuzz target replays its seed
# corpus in every build.
kx_test(graphics_chart_test SOURCES tests/chart_test.cpp LIBS kxgrtest)
kx_fuzz_replay(graphics_chart_fuzz_replay SUITE ChartFuzz CORPUS graphics/tests/chart-corpus
               SOURCES tests/chart_fuzz_target.cpp LIBS kxgraphics)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(chart_fuzz tests/chart_fuzz_target.cpp)
  target_link_libraries(chart_fuzz PRIVATE kxgraphics)
  target_compile_options(chart_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(chart_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(chart_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
endif()
