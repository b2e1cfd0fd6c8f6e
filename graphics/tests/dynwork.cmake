# Dynamic object workers at run time: threshold tables, PAINT's colours and
# blink mode, previews and the number-picture conversion, against the
# recording display layer.
kx_test(graphics_dynwork_test SOURCES tests/dynwork_test.cpp LIBS kxdrwbuild kxgrtest)
