# The translator's tag index: a pelda.ct tag table loaded into the index,
# names sorted and shuffled side by side, beside sorting the same names.
if(TARGET kxloom)
  add_executable(loom_tagindex_bench ${CMAKE_CURRENT_LIST_DIR}/loom_tagindex_bench.cpp)
  target_link_libraries(loom_tagindex_bench PRIVATE kxloom benchmark::benchmark)
  target_include_directories(loom_tagindex_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(loom_tagindex_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
