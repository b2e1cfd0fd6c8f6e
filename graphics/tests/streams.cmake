# Compressed streams, checked stream files, the library's process-wide
# objects and drawing paths.
find_package(ZLIB REQUIRED)
target_link_libraries(kxgraphics PUBLIC ZLIB::ZLIB)
kx_test_helper(gzstream_probe SOURCES tests/gzstream_probe.cpp LIBS kxgrtest)
kx_test(graphics_gzstream_test SOURCES tests/gzstream_test.cpp LIBS kxgrtest HELPERS gzstream_probe)
kx_test(graphics_checkfile_test SOURCES tests/checkfile_test.cpp LIBS kxgrtest)
