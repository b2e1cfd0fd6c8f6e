# Script text scanning on a generated script of 10 000 lines: old-text
# conversion, the identifier scanner and the rename of a name's uses, beside
# a plain copy of the same text and a byte scan for line ends.
if(TARGET kxpltext)
  add_executable(pltext_bench ${CMAKE_CURRENT_LIST_DIR}/pltext_bench.cpp)
  target_link_libraries(pltext_bench PRIVATE kxpltext benchmark::benchmark)
  target_include_directories(pltext_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(pltext_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
