# The data point logger with real processes: rows per second that histsrv
# stores while valscribe logs 1000 changing tags (-R 1 and -R 100), beside
# SQLite committing the same rows durably, and the SQL engine's own LOG INTO
# of the same rows in process.
if(TARGET valscribe AND TARGET histsrv AND TARGET ctwrite)
  add_executable(logger_bench ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp)
  target_link_libraries(logger_bench PRIVATE kxvalscribe kxruntime rtcore kxcommon kxsql kxtesting
                        benchmark::benchmark)
  target_include_directories(logger_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(logger_bench PRIVATE VALSCRIBE_PATH="$<TARGET_FILE:valscribe>"
                             HISTSRV_PATH="$<TARGET_FILE:histsrv>" CTWRITE_PATH="$<TARGET_FILE:ctwrite>"
                             KX_HOME_DIR="${KX_HOME}")
  add_dependencies(logger_bench valscribe histsrv ctwrite)
  set_target_properties(logger_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  # SQLite's durable commit of the same rows, in the same run.
  if(SQLite3_FOUND)
    target_link_libraries(logger_bench PRIVATE SQLite::SQLite3)
    target_compile_definitions(logger_bench PRIVATE LOGGER_BENCH_SQLITE)
  endif()
endif()
