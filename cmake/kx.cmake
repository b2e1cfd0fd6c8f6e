# Helper functions shared by every subsystem's CMakeLists.txt.
#
#   kx_program(name SOURCES ... LIBS ...)      a program of the installation (home/bin)
#   kx_test(name SOURCES ... LIBS ... [HELPERS h1 h2])
#                                              a GoogleTest executable; each helper
#                                              program's path reaches the test as the
#                                              macro KX_HELPER_<NAME> (upper case)
#   kx_test_helper(name SOURCES ... LIBS ...)  a small program that tests spawn

# Test programs and their helpers are compiled without optimisation: the code
# they test comes optimised from its libraries, and a test's own code (mostly
# GoogleTest macros) costs several times as much to compile at -O2 as it
# gains at run time. Set KX_TEST_COMPILE_OPTIONS to override.
set(KX_TEST_COMPILE_OPTIONS -O0 CACHE STRING "Compile options of test programs and test helpers")

function(kx_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${KX_HOME}/bin
    BUILD_RPATH "\$ORIGIN/../lib"
    INSTALL_RPATH "\$ORIGIN/../lib"
    BUILD_WITH_INSTALL_RPATH ON)
endfunction()

function(kx_test_helper name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KX_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
endfunction()

function(kx_test name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;HELPERS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} kxtesting GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KX_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE
    KX_HOME_DIR="${KX_HOME}" KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  foreach(h IN LISTS P_HELPERS)
    string(TOUPPER ${h} H)
    target_compile_definitions(${name} PRIVATE KX_HELPER_${H}="$<TARGET_FILE:${h}>")
    add_dependencies(${name} ${h})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# kx_fuzz_replay(name SUITE suite CORPUS dir [MIN_SEEDS n] SOURCES ... LIBS ...)
# A test that runs a fuzz target (LLVMFuzzerTestOneInput in SOURCES) over
# every file of its seed corpus (CORPUS, relative to the source root); the
# test is SUITE.SeedCorpus and fails when the corpus holds fewer than
# MIN_SEEDS files (default 5).
function(kx_fuzz_replay name)
  cmake_parse_arguments(P "" "SUITE;CORPUS;MIN_SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT P_MIN_SEEDS)
    set(P_MIN_SEEDS 5)
  endif()
  kx_test(${name} SOURCES ${P_SOURCES} ${CMAKE_SOURCE_DIR}/testing/fuzz_replay.cpp LIBS ${P_LIBS})
  target_compile_definitions(${name} PRIVATE
    FUZZ_SUITE=${P_SUITE} FUZZ_CORPUS="${P_CORPUS}" FUZZ_MIN_SEEDS=${P_MIN_SEEDS})
endfunction()
