# Drawing files: write plus read of a 10,000-object drawing through the
# drawing library, beside zlib alone compressing and decompressing the same
# uncompressed image.
if(TARGET kxdrwbuild AND TARGET kxgrtest)
  add_executable(drw_file_bench ${CMAKE_CURRENT_LIST_DIR}/drw_file_bench.cpp)
  target_link_libraries(drw_file_bench PRIVATE kxdrwbuild kxgrtest benchmark::benchmark)
  target_include_directories(drw_file_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(drw_file_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
