# LOGICLOOM translating a synthetic domain with -C (lines per second), beside
# gcc -O2 -c on the C it writes, in the same run.
if(TARGET logicloom)
  add_executable(logicloom_bench ${CMAKE_CURRENT_LIST_DIR}/logicloom_bench.cpp)
  target_link_libraries(logicloom_bench PRIVATE kxloom benchmark::benchmark)
  target_include_directories(logicloom_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(logicloom_bench PRIVATE LOGICLOOM_PATH="$<TARGET_FILE:logicloom>"
    KX_HOME_DIR="${KX_HOME}" KX_RTLIB_INCLUDE="${CMAKE_SOURCE_DIR}/mathlogic/rtlib/include")
  add_dependencies(logicloom_bench logicloom)
  set_target_properties(logicloom_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
