# The LEGEND worker: attributes, geometry, edit points and the drawing of a
# scale, checked through the recording display layer.
kx_test(graphics_legend_test SOURCES tests/legend_test.cpp LIBS kxgrtest)
