# Date and time pictures: conversion, formatting and reading, with the
# reports checked through the recording display layer; the reader's fuzz
# target replays its seed corpus in every build.
kx_test(graphics_dtpic_test SOURCES tests/dtpic_test.cpp LIBS kxgrtest)
kx_fuzz_replay(graphics_dtpic_fuzz_replay SUITE DtpicFuzz CORPUS graphics/tests/dtpic-corpus
               SOURCES tests/dtpic_fuzz_target.cpp LIBS kxgraphics)
kx_fuzz_target(dtpic_fuzz CORPUS graphics/tests/dtpic-corpus
               SOURCES tests/dtpic_fuzz_target.cpp LIBS kxgraphics)
