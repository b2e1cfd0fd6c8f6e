# Whole drawings: open, view, release, script library drawings without a
# script host, and searches.
kx_test(graphics_drwopen_test SOURCES tests/drwopen_test.cpp LIBS kxdrwbuild kxgrtest)
