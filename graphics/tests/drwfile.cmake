# Drawing files: header, object records of the root, shape, text,
# composite and legend types, the builder and the dump program.
kx_test_helper(drwfile_probe SOURCES tests/drwfile_probe.cpp LIBS kxdrwbuild kxgrtest)
kx_test(graphics_drwfile_test SOURCES tests/drwfile_test.cpp LIBS kxdrwbuild kxdrwdump kxgrtest
        HELPERS drwfile_probe drwdump)

# Fuzz target of the drawing file reader; its seed corpus (made by
# drwfile_seeds from the builder and the byte encoder) is replayed in every
# build, and with clang the libFuzzer program is built too:
#   cmake --build build-fuzz --target drwfile_fuzz
#   build-fuzz/tests-bin/drwfile_fuzz graphics/tests/drwfile-corpus
kx_test_helper(drwfile_seeds SOURCES tests/drwfile_seeds.cpp LIBS kxdrwbuild kxgrtest)
kx_fuzz_replay(drwfile_fuzz_replay SUITE DrwfileFuzz CORPUS graphics/tests/drwfile-corpus
               SOURCES tests/drwfile_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
kx_fuzz_target(drwfile_fuzz CORPUS graphics/tests/drwfile-corpus
               SOURCES tests/drwfile_fuzz_target.cpp LIBS kxdrwbuild kxgrtest)
