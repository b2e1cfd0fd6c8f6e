# Workers of the static objects: shapes, composite, root and text; the
# geometric operations, paint, blink, palette compaction and bitmaps.
kx_test(graphics_workers_test SOURCES tests/workers_test.cpp tests/text_test.cpp LIBS kxgrtest)

# Fuzz target of the bitmap loader; its seed corpus is replayed in every
# build, and with clang the libFuzzer program is built too:
#   cmake --build build-fuzz --target bitmap_fuzz
#   build-fuzz/tests-bin/bitmap_fuzz graphics/tests/bitmap-corpus
kx_fuzz_replay(graphics_bitmap_fuzz_replay SUITE BitmapFuzz CORPUS graphics/tests/bitmap-corpus
               SOURCES tests/bitmap_fuzz_target.cpp LIBS kxgrtest)
kx_fuzz_target(bitmap_fuzz CORPUS graphics/tests/bitmap-corpus
               SOURCES tests/bitmap_fuzz_target.cpp LIBS kxgrtest)
