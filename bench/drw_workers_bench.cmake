# Drawing workers: loading a 1 MB bitmap beside zlib alone reading the same
# file, and a blink tick over 1,000 watched objects beside a plain loop that
# toggles the same flags.
if(TARGET kxgrtest)
  add_executable(drw_workers_bench ${CMAKE_CURRENT_LIST_DIR}/drw_workers_bench.cpp)
  target_link_libraries(drw_workers_bench PRIVATE kxgrtest benchmark::benchmark)
  target_include_directories(drw_workers_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(drw_workers_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
