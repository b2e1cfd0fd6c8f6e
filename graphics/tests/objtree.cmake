# The object tree: type table, objects and walks, matrices and rectangles,
# the identifier index, and the drawing's lists (checked against the
# recording display layer).
kx_test(graphics_tree_test SOURCES tests/tree_test.cpp LIBS kxgrtest)
kx_test(graphics_lists_test SOURCES tests/lists_test.cpp LIBS kxgrtest)
