# Helper functions shared by every subsystem's CMakeLists.txt.
#
#   kx_program(name SOURCES ... LIBS ...)      a program of the installation (home/bin)
#   kx_test(name SOURCES ... LIBS ... [HELPERS h1 h2])
#                                              a GoogleTest executable; each helper
#                                              program's path reaches the test as the
#                                              macro KX_HELPER_<NAME> (upper case)
#   kx_test_helper(name SOURCES ... LIBS ...)  a small program that tests spawn

# Linking: every test program links several static libraries with their
# debug information; lld does it with about 40% less CPU than the default
# linker, with the same result. Used when the compiler takes it; set
# KX_LINKER to empty for the compiler's default linker.
set(KX_LINKER lld CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(KX_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${KX_LINKER}" KX_LINKER_TAKEN_${KX_LINKER})
  if(KX_LINKER_TAKEN_${KX_LINKER})
    add_link_options(-fuse-ld=${KX_LINKER})
  endif()
endif()

# Every build step runs under cmake/kx-step.sh, which names a step's exit
# code or signal when it fails: a step that is killed, or that fails
# without printing anything, still leaves its reason in the build's output.
set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE ${CMAKE_SOURCE_DIR}/cmake/kx-step.sh)
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK ${CMAKE_SOURCE_DIR}/cmake/kx-step.sh)
set_property(GLOBAL PROPERTY RULE_LAUNCH_CUSTOM ${CMAKE_SOURCE_DIR}/cmake/kx-step.sh)

# Sanitizer runtimes linked into each program: at exit the leak checker scans
# the data of every loaded module, and the shared ASan and UBSan runtimes
# bring several megabytes of their own, mostly untouched, which every test
# process paid for in page faults. Linked statically the scan covers only
# what the program holds; the checks are the same.
# gcc spells it per runtime; clang has one flag for all of them (and links
# them statically by default).
option(KX_SANITIZE_STATIC_RUNTIME "Link the sanitizer runtimes statically into programs" ON)
if(KX_SANITIZE AND KX_SANITIZE_STATIC_RUNTIME)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_link_options(-static-libsan)
  else()
    add_link_options(-static-libasan -static-libubsan)
  endif()
endif()

# The fuzz build (scripts/fuzz runs it in build-fuzz/): libFuzzer steers by
# the coverage counters of the code it runs, so every library and program is
# compiled with -fsanitize=fuzzer-no-link (edge counters and comparison
# tracing, no fuzzer main) and each fuzz target (kx_fuzz_target) links
# -fsanitize=fuzzer. Only clang has libFuzzer; the build sits on the
# sanitizer tree. The gcc trees leave the fuzz targets out and replay their
# seed corpora as ordinary tests (kx_fuzz_replay).
option(KX_FUZZ "Build the libFuzzer targets, with coverage instrumentation in every library (clang)" OFF)
if(KX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KX_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  if(NOT KX_SANITIZE)
    message(FATAL_ERROR "KX_FUZZ builds on the sanitizer tree: add -DKX_SANITIZE=ON")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # scripts/fuzz reads the targets from this list: name, seed corpus and
  # dictionary (both relative to the source root), separated by tabs.
  set(KX_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
  file(WRITE ${KX_FUZZ_LIST} "")
endif()

# Debug information of libraries and programs: "full" keeps the -g of the
# build type; "lines" (-g1) keeps line tables and function names, all that
# stack traces and sanitizer reports use, and compiles a library about a
# fifth faster (scripts/test builds its trees so).
set(KX_DEBUG_INFO full CACHE STRING "Debug information of libraries and programs: full or lines")
set_property(CACHE KX_DEBUG_INFO PROPERTY STRINGS full lines)
if(KX_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_DEBUG "${CMAKE_${lang}_FLAGS_DEBUG}")
  endforeach()
elseif(NOT KX_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "KX_DEBUG_INFO is full or lines, not ${KX_DEBUG_INFO}")
endif()

# Test programs and their helpers are compiled without optimisation: the code
# they test comes optimised from its libraries, and a test's own code (mostly
# GoogleTest macros) costs several times as much to compile at -O2 as it
# gains at run time. -g1 keeps the line tables (file and line in a failure's
# stack trace, also under the sanitizers) but not the descriptions of every
# GoogleTest template, which made up half of a test file's compile time.
# Set KX_TEST_COMPILE_OPTIONS to override.
set(KX_TEST_COMPILE_OPTIONS -O0 -g1 CACHE STRING "Compile options of test programs and test helpers")

# The sanitizer tree proves the memory and the defined behaviour of the code
# under test: every library and program of the system, and each source of
# the system that a test program compiles in itself, carries the
# sanitizers' checks. The tests' own code (the files under a tests/ folder,
# the shared test support of testing/, and every file that uses
# GoogleTest) is compiled without them and runs linked with their run-time:
# instrumented at -O0 it cost twice the compile time of the rest of the
# tree, and it is not the code whose memory the tree proves.
# (The fuzz tree keeps its coverage counters in every file.)
set(KX_TEST_PLAIN_OPTIONS)
# That code learns at run time that it runs in the sanitizer tree
# (kxt::sanitized), which its compiler no longer says.
if(KX_SANITIZE AND NOT KX_FUZZ)
  set(KX_TEST_PLAIN_OPTIONS -fno-sanitize=all)
endif()

# The compiler of the tests' own code (the files under a tests/ folder, the
# shared test support of testing/, every file that uses GoogleTest, and the
# benchmarks' drivers): clang++ compiles such a file at -O0 in less than half
# the CPU time of g++, and those files are two thirds of the build. The code
# of the system keeps the project's compiler and its options in both trees,
# also where a test program compiles a source of the system in itself; both
# compilers build against the same C++ library and calling convention, so
# their objects link into one program. Empty: the project's compiler for
# everything. (In the sanitizer tree the tests' own code carries no
# instrumentation, so no sanitizer run-time of clang's is needed.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT KX_FUZZ)
  find_program(KX_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  set(kx_test_cxx_default "")
  if(KX_CLANGXX)
    set(kx_test_cxx_default ${KX_CLANGXX})
  endif()
  set(KX_TEST_CXX "${kx_test_cxx_default}" CACHE STRING "Compiler of the tests' own code (empty: the project's compiler)")
else()
  set(KX_TEST_CXX "")
endif()

# One precompiled GoogleTest header serves every test program: parsing
# gtest.h was most of the cost of each test file. The header is made by
# kx_test_pch, an empty test program compiled with exactly the options of
# every kx_test target (the compiler refuses a precompiled header made with
# other options, and -Winvalid-pch makes that an error under KX_WERROR).
# A test program given compile options of its own sets its property
# DISABLE_PRECOMPILE_HEADERS; KX_TEST_PCH=OFF compiles every test file on its own.
# With KX_TEST_CXX the tests' own code is compiled by another compiler than
# the targets' own, so its launcher (cmake/kx-test-cxx.sh) precompiles the
# header itself, once for each set of options, from the file written here.
option(KX_TEST_PCH "Share one precompiled GoogleTest header among the test programs" ON)
set(KX_TEST_PCH_DIR -)
if(KX_TEST_CXX AND KX_TEST_PCH)
  set(KX_TEST_PCH_DIR ${CMAKE_BINARY_DIR}/test-pch)
  file(CONFIGURE OUTPUT ${KX_TEST_PCH_DIR}/kx_test_pch.h
       CONTENT "// The header that cmake/kx-test-cxx.sh precompiles for the tests' own code.\n#include <gtest/gtest.h>\n")
endif()
if(KX_TEST_PCH AND NOT KX_TEST_CXX)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kx_test_pch.cpp
       CONTENT "// Carries the precompiled GoogleTest header of the test programs.\nint main() { return 0; }\n")
  add_executable(kx_test_pch ${CMAKE_BINARY_DIR}/kx_test_pch.cpp)
  target_link_libraries(kx_test_pch PRIVATE GTest::gtest)
  target_compile_options(kx_test_pch PRIVATE ${KX_TEST_COMPILE_OPTIONS} ${KX_TEST_PLAIN_OPTIONS})
  target_precompile_headers(kx_test_pch PRIVATE <gtest/gtest.h>)
  set_target_properties(kx_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testing)
endif()

# A folder that keeps each object of the tests' own code with what it was
# made of (cmake/kx-test-cxx.sh), for every tree that names it: that code
# compiles to the same object in the release and the sanitizer tree (no tree
# path in it, no sanitizer option), so the second tree to build compiles
# none of it. Empty: none. scripts/build-tree.sh names one folder for both of
# its trees; it may be removed at any time.
set(KX_TEST_OBJECT_CACHE "" CACHE PATH "Folder of test objects shared by the trees that name it (empty: none)")

# kx_uses_gtest(PATH OUT): OUT is ON when the C++ file includes gtest.h
# itself.
function(kx_uses_gtest path out)
  set(found OFF)
  if(path MATCHES "\\.(cpp|cc|cxx)$" AND EXISTS ${path})
    file(STRINGS ${path} gtest_lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]gtest/gtest\\.h[>\"]")
    if(gtest_lines)
      set(found ON)
    endif()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives the test program the shared precompiled header. Only the C++ files
# that include gtest.h themselves get it: the others (fuzz targets, shared
# fixtures) stay exactly as they are written.
function(kx_use_test_pch name)
  if(NOT KX_TEST_PCH OR KX_TEST_CXX)
    return()
  endif()
  target_precompile_headers(${name} REUSE_FROM kx_test_pch)
  get_target_property(srcs ${name} SOURCES)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    kx_uses_gtest(${path} uses_gtest)
    if(NOT uses_gtest)
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# ctest's bound on one test, in seconds. A test ends a hang by its own
# guards (kxt::kHangGuard and the like, which stretch with the machine's
# load), so this bound only ends a hang that no guard of the test sees: it
# stands far beyond what any test takes on a busy machine of two cores, so
# that no test fails by a wall clock while its work goes on.
set(KX_TEST_TIMEOUT 3600 CACHE STRING "ctest's bound on one test, in seconds")

# Marks the test program's own sources (under a tests/ folder, from
# testing/, or using GoogleTest) as the tests' code: in the sanitizer tree
# they take the options of test code without instrumentation
# (KX_TEST_PLAIN_OPTIONS), and with KX_TEST_CXX they are compiled by it; a
# source of the system that the program compiles in keeps the project's
# compiler and, in the sanitizer tree, its checks.
function(kx_mark_test_sources name)
  kx_test_code_options(opts)
  if(NOT opts)
    return()
  endif()
  get_target_property(srcs ${name} SOURCES)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(test_code OFF)
    if(path MATCHES "/tests/" OR path MATCHES "^${CMAKE_SOURCE_DIR}/testing/")
      set(test_code ON)
    else()
      kx_uses_gtest(${path} test_code)
    endif()
    if(test_code)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${opts})
    endif()
  endforeach()
  kx_use_test_cxx(${name})
endfunction()

# kx_test_code_options(OUT): the options every source of the tests' own code
# takes: KX_TEST_PLAIN_OPTIONS, and with KX_TEST_CXX the mark
# -DKX_TEST_OWN_CODE that cmake/kx-test-cxx.sh compiles by it.
function(kx_test_code_options out)
  set(opts ${KX_TEST_PLAIN_OPTIONS})
  if(KX_TEST_CXX)
    list(APPEND opts -DKX_TEST_OWN_CODE)
  endif()
  set(${out} ${opts} PARENT_SCOPE)
endfunction()

# The target's compiles go through cmake/kx-test-cxx.sh, which gives the
# sources marked as the tests' own code to KX_TEST_CXX.
function(kx_use_test_cxx name)
  if(KX_TEST_CXX)
    set(cache -)
    if(KX_TEST_OBJECT_CACHE)
      set(cache ${KX_TEST_OBJECT_CACHE})
    endif()
    set_target_properties(${name} PROPERTIES
      CXX_COMPILER_LAUNCHER
      "${CMAKE_SOURCE_DIR}/cmake/kx-test-cxx.sh;${KX_TEST_CXX};${KX_TEST_PCH_DIR};${cache};${CMAKE_BINARY_DIR};${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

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
  kx_mark_test_sources(${name})
endfunction()

function(kx_test name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;HELPERS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} kxtesting GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KX_TEST_COMPILE_OPTIONS})
  # The installation and the helper programs are named by their path in the
  # tree, found at run time (kxt::tree_file), so that the test's objects do
  # not name the tree they were compiled in and one compile serves both
  # trees (KX_TEST_OBJECT_CACHE).
  file(RELATIVE_PATH home_in_tree ${CMAKE_BINARY_DIR} ${KX_HOME})
  target_compile_definitions(${name} PRIVATE
    "KX_HOME_DIR=kxt::tree_file(\"${home_in_tree}\")" KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  foreach(h IN LISTS P_HELPERS)
    string(TOUPPER ${h} H)
    target_compile_definitions(${name} PRIVATE
      "KX_HELPER_${H}=kxt::tree_file(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${h}>,${CMAKE_BINARY_DIR}>\")")
    add_dependencies(${name} ${h})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
  kx_use_test_pch(${name})
  kx_mark_test_sources(${name})
  # A parameterised case is named by its suite's name generator alone: the
  # printed parameter (raw bytes for a record) would put into the name what
  # differs between builds and says nothing of the case.
  # The cases are listed when ctest runs (PRE_TEST), not after the link: the
  # build never runs a test program, so a loaded machine that makes a
  # listing slow or fail cannot fail the build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 600 NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT ${KX_TEST_TIMEOUT})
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
  kx_test(${name} SOURCES ${P_SOURCES} ${CMAKE_SOURCE_DIR}/testing/fuzz_replay_entry.cpp
          LIBS ${P_LIBS} kxfuzz_replay)
  target_compile_definitions(${name} PRIVATE
    FUZZ_SUITE=${P_SUITE} FUZZ_CORPUS="${P_CORPUS}" FUZZ_MIN_SEEDS=${P_MIN_SEEDS})
endfunction()

# kx_fuzz_target(name CORPUS dir [DICT file] SOURCES ... LIBS ...)
# The libFuzzer program of a fuzz target, built in the fuzz tree only
# (KX_FUZZ): SOURCES hold LLVMFuzzerTestOneInput, CORPUS is its seed corpus
# and DICT an optional libFuzzer dictionary (both relative to the source
# root). The program lands in tests-bin/ and the target joins the list that
# scripts/fuzz runs.
function(kx_fuzz_target name)
  cmake_parse_arguments(P "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT KX_FUZZ)
    return()
  endif()
  if(NOT P_CORPUS OR NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${P_CORPUS})
    message(FATAL_ERROR "kx_fuzz_target(${name}): no seed corpus '${P_CORPUS}'")
  endif()
  if(P_DICT AND NOT EXISTS ${CMAKE_SOURCE_DIR}/${P_DICT})
    message(FATAL_ERROR "kx_fuzz_target(${name}): no dictionary '${P_DICT}'")
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
  file(APPEND ${KX_FUZZ_LIST} "${name}\t${P_CORPUS}\t${P_DICT}\n")
endfunction()
