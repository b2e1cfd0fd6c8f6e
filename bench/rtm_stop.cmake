# The run-time manager's stop of a domain of 15 tasks (in falling start
# order, each stop waited for), beside the same 15 tasks asked to stop all at
# once and waited for together: the tasks' own time to end.
if(TARGET kxruntime AND TARGET ctwrite AND TARGET demotask)
  add_executable(rtm_stop_bench ${CMAKE_CURRENT_LIST_DIR}/rtm_stop_bench.cpp)
  target_link_libraries(rtm_stop_bench PRIVATE kxruntime benchmark::benchmark)
  target_include_directories(rtm_stop_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(rtm_stop_bench PRIVATE KX_CTWRITE="$<TARGET_FILE:ctwrite>" KX_HOME_DIR="${KX_HOME}")
  add_dependencies(rtm_stop_bench ctwrite demotask)
  set_target_properties(rtm_stop_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
