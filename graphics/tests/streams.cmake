# Compressed streams, checked stream files, the library's process-wide
# objects and drawing paths.
find_package(ZLIB REQUIRED)
target_link_libraries(kxgraphics PUBLIC ZLIB::ZLIB)
kx_test_helper(gzstream_probe SOURCES tests/gzstream_probe.cpp LIBS kxgrtest)
kx_test(graphics_gzstream_test SOURCES tests/gzstream_test.cpp LIBS kxgrtest HELPERS gzstream_probe)
kx_test(graphics_checkfile_test SOURCES tests/checkfile_test.cpp LIBS kxgrtest)

# Fuzz target of the checked stream reader; its seed corpus is replayed in
# every build, and with clang the libFuzzer program is built too.
kx_fuzz_replay(graphics_grstream_fuzz_replay SUITE GrstreamFuzz CORPUS graphics/tests/grstream-corpus
               SOURCES tests/grstream_fuzz_target.cpp LIBS kxgrtest)
kx_fuzz_target(grstream_fuzz CORPUS graphics/tests/grstream-corpus
               SOURCES tests/grstream_fuzz_target.cpp LIBS kxgrtest)
kx_test(graphics_paths_test SOURCES tests/paths_test.cpp LIBS kxgrtest)
