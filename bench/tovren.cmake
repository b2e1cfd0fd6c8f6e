# TOVREN's copy of a built program to its run copy (a temporary file written,
# synced, given mode and time, renamed over the old copy), beside the plain
# file copy of the C++ library that it replaces.
if(TARGET kxtovrenlaunch)
  add_executable(tovren_bench ${CMAKE_CURRENT_LIST_DIR}/tovren_bench.cpp)
  target_link_libraries(tovren_bench PRIVATE kxtovrenlaunch benchmark::benchmark)
  target_include_directories(tovren_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(tovren_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
