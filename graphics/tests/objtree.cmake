# The object tree: type table, objects and walks, matrices and rectangles,
# the identifier index, and the drawing's lists (checked against the
# recording display layer).
kx_test(graphics_tree_test SOURCES tests/tree_test.cpp LIBS kxgrtest)
kx_test(graphics_lists_test SOURCES tests/lists_test.cpp LIBS kxgrtest)

# Fuzz target of the record skip of objects of unknown type; its seed corpus
# is replayed in every build, and with clang the libFuzzer program is built:
#   cmake --build build-fuzz --target dummy_fuzz
kx_fuzz_replay(graphics_dummy_fuzz_replay SUITE DummyFuzz CORPUS graphics/tests/dummy-corpus
               SOURCES tests/dummy_fuzz_target.cpp LIBS kxgrtest)
kx_fuzz_target(dummy_fuzz CORPUS graphics/tests/dummy-corpus
               SOURCES tests/dummy_fuzz_target.cpp LIBS kxgrtest)
