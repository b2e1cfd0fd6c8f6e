# The trend chart worker: build, pens, element changes, history requests
# and replies, and the preview, checked through the recording display layer
# and the request channel. The reply reader's fuzz target replays its seed
# corpus in every build.
kx_test(graphics_chart_test SOURCES tests/chart_test.cpp LIBS kxgrtest)
kx_fuzz_replay(graphics_chart_fuzz_replay SUITE ChartFuzz CORPUS graphics/tests/chart-corpus
               SOURCES tests/chart_fuzz_target.cpp LIBS kxgraphics)
kx_fuzz_target(chart_fuzz CORPUS graphics/tests/chart-corpus
               SOURCES tests/chart_fuzz_target.cpp LIBS kxgraphics)
