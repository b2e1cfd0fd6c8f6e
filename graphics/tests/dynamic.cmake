# Dynamic object records: attribute tables and blocks, message 97's walk
# over tag fields, per-entry access, older raw blocks, TVR and CTOBJ.
target_link_libraries(kxgraphics PUBLIC kxcommon_tags)
kx_test(graphics_dynamic_test SOURCES tests/dynamic_test.cpp LIBS kxdrwbuild kxdrwdump kxgrtest)
