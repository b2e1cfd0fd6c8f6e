# The build driver on a 500-procedure domain that is up to date (nothing
# compiled, nothing linked), beside starting /bin/true in the same run.
if(TARGET logickiln)
  add_executable(logickiln_bench ${CMAKE_CURRENT_LIST_DIR}/logickiln_bench.cpp)
  target_link_libraries(logickiln_bench PRIVATE kxrunner kxcommon_ct benchmark::benchmark)
  target_include_directories(logickiln_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(logickiln_bench PRIVATE LOGICKILN_PATH="$<TARGET_FILE:logickiln>"
                             KX_HOME_DIR="${KX_HOME}")
  add_dependencies(logickiln_bench logickiln)
  set_target_properties(logickiln_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
