# DEVLAUNCH handing 100 tables over 4 ports to a trivial customisation
# program, beside starting the same program as often without objects.
if(TARGET devlaunch)
  add_executable(devlaunch_bench ${CMAKE_CURRENT_LIST_DIR}/devlaunch_bench.cpp)
  target_link_libraries(devlaunch_bench PRIVATE kxrunner kxcommon_ct benchmark::benchmark)
  target_include_directories(devlaunch_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(devlaunch_bench PRIVATE DEVLAUNCH_PATH="$<TARGET_FILE:devlaunch>"
                             KX_HOME_DIR="${KX_HOME}")
  add_dependencies(devlaunch_bench devlaunch)
  set_target_properties(devlaunch_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
