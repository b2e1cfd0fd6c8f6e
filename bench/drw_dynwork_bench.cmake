# Dynamic workers: a PAINT value change over a 16-entry threshold table
# (selection, colours to the parent) beside a plain selection loop, and an
# ANTLEG history reply of 64 labels (read, checked, applied) beside copying
# the same label bytes.
if(TARGET kxgrtest AND TARGET kxdrwbuild)
  add_executable(drw_dynwork_bench ${CMAKE_CURRENT_LIST_DIR}/drw_dynwork_bench.cpp)
  target_link_libraries(drw_dynwork_bench PRIVATE kxdrwbuild kxgrtest benchmark::benchmark)
  target_include_directories(drw_dynwork_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(drw_dynwork_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
