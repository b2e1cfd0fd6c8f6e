# The script scheduler: 100 short tag routine runs posted, dispatched,
# sliced and ended, beside the same 100 runs made, sliced and freed straight
# on the engine.
if(TARGET kxplsched)
  add_executable(plsched_bench ${CMAKE_CURRENT_LIST_DIR}/plsched_bench.cpp)
  target_link_libraries(plsched_bench PRIVATE kxplsched benchmark::benchmark)
  target_include_directories(plsched_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(plsched_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
