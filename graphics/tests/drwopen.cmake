# Whole drawings: open, view, release, script library drawings without a
# script host, and searches.
kx_test(graphics_drwopen_test SOURCES tests/drwopen_test.cpp LIBS kxdrwbuild kxgrtest)
# Template variable objects.
kx_test(graphics_tvo_test SOURCES tests/tvo_test.cpp LIBS kxdrwbuild kxdrwdump kxgrtest)
# Object references by name in script texts.
kx_test(graphics_objref_test SOURCES tests/objref_test.cpp LIBS kxdrwbuild kxgrtest)
# Fuzz target of the reference scan, its seeds replayed in every build:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKX_SANITIZE=ON -DKX_FUZZ=ON
#   cmake --build build-fuzz --target objref_fuzz
kx_fuzz_replay(graphics_objref_fuzz_replay SUITE ObjRefFuzz CORPUS graphics/tests/objref-corpus
               SOURCES tests/objref_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
kx_fuzz_target(objref_fuzz CORPUS graphics/tests/objref-corpus
               SOURCES tests/objref_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
