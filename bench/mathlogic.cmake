# Compiled math-and-logic procedures beside the same work in C: LOGICLOOM
# translates a small application at build time (written by ml_bench_app),
# and the benchmark links its output with the run-time library.
if(TARGET logicloom AND TARGET kxtovren AND TARGET kxmllang)
  add_executable(ml_bench_app ${CMAKE_CURRENT_LIST_DIR}/ml_bench_app.cpp)
  target_link_libraries(ml_bench_app PRIVATE kxmllang kxcommon_ct)
  target_include_directories(ml_bench_app PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(ml_bench_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

  set(ML_BENCH_APP ${CMAKE_BINARY_DIR}/bench/ml_bench_app.d)
  set(ML_BENCH_OUT ${ML_BENCH_APP}/mlb/tovren)
  set(ML_BENCH_C ${ML_BENCH_OUT}/mlbench.c ${ML_BENCH_OUT}/glvars.c ${ML_BENCH_OUT}/tovrenproc0.c)
  add_custom_command(OUTPUT ${ML_BENCH_C} ${ML_BENCH_OUT}/glvars.h ${ML_BENCH_OUT}/tags0.bin
    COMMAND $<TARGET_FILE:ml_bench_app> ${ML_BENCH_APP} mlb
    COMMAND ${CMAKE_COMMAND} -E env KXHOME=${KX_HOME} KXAPP=${ML_BENCH_APP} KXDOMAIN=mlb
            $<TARGET_FILE:logicloom> -C
    DEPENDS ml_bench_app logicloom
    COMMENT "Translating the math-and-logic benchmark's procedures" VERBATIM)
  set_source_files_properties(${ML_BENCH_C} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")

  add_executable(ml_bench ${CMAKE_CURRENT_LIST_DIR}/ml_bench.cpp ${ML_BENCH_C})
  target_link_libraries(ml_bench PRIVATE kxtovren benchmark::benchmark)
  target_include_directories(ml_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/mathlogic/rtlib/include
                             ${ML_BENCH_OUT})
  target_compile_definitions(ml_bench PRIVATE ML_BENCH_DIR="${ML_BENCH_OUT}")
  set_target_properties(ml_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
