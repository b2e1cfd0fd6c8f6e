# Whole drawings: open, view, release, script library drawings without a
# script host, and searches.
kx_test(graphics_drwopen_test SOURCES tests/drwopen_test.cpp LIBS kxdrwbuild kxgrtest)
# Template variable objects.
kx_test(graphics_tvo_test SOURCES tests/tvo_test.cpp LIBS kxdrwbuild kxdrwdump kxgrtest)
