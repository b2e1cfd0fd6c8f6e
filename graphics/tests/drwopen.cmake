# Whole drawings: open, view, release, script library drawings without a
# script host, and searches.
kx_test(graphics_drwopen_test SOURCES tests/drwopen_test.cpp LIBS kxdrwbuild kxgrtest)
# Template variable objects.
kx_test(graphics_tvo_test SOURCES tests/tvo_test.cpp LIBS kxdrwbuild kxdrwdump kxgrtest)
# Object references by name in script texts.
kx_test(graphics_objref_test SOURCES tests/objref_test.cpp LIBS kxdrwbuild kxgrtest)
# Fuzz target of the reference scan, its seeds replayed in every build:
#   CXX=clang++ cmake -S . -B build-fuzz -DKX_SANITIZE=ON
#   cmake --build build-fuzz --target objref_fuzz
kx_fuzz_replay(graphics_objref_fuzz_replay SUITE ObjRefFuzz CORPUS graphics/tests/objref-corpus
               SOURCES tests/objref_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(objref_fuzz tests/objref_fuzz_target.cpp)
  target_link_libraries(objref_fuzz PRIVATE kxdrwbuild kxgrtest)
  target_compile_options(objref_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(objref_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(objref_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KX_TEST_BIN})
endif()
