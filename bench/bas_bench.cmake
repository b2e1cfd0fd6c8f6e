# The BASIC compiler on generated modules of 1 000, 10 000 and 40 000 lines
# with the system's script extension, beside the compiler's lexer alone on
# the same texts; runs of a numeric loop and of a text built and scanned,
# each beside the same loop in C++.
if(TARGET kxplext)
  add_executable(bas_bench ${CMAKE_CURRENT_LIST_DIR}/bas_bench.cpp)
  target_link_libraries(bas_bench PRIVATE kxplext benchmark::benchmark)
  target_include_directories(bas_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(bas_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
