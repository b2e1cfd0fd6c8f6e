# Script libraries: a 200-routine library opened as a drawing and saved as
# the table generator does, beside zlib alone reading both files and
# writing the code file's bytes.
if(TARGET kxplbuild AND TARGET kxgrtest)
  add_executable(pllibrary_bench ${CMAKE_CURRENT_LIST_DIR}/pllibrary_bench.cpp)
  target_link_libraries(pllibrary_bench PRIVATE kxplbuild kxgrtest benchmark::benchmark)
  target_include_directories(pllibrary_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(pllibrary_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
