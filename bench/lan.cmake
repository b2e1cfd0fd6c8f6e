# The LAN receive task's configuration: 100 000 published names loaded from
# netwharf.ct (rebuild) and from the netwharf.dat cache, beside a plain read
# of the cache file's bytes in the same run; and 10 000 bind lookups.
if(TARGET kxlancfg)
  add_executable(lan_config_bench ${CMAKE_CURRENT_LIST_DIR}/lan_config_bench.cpp)
  target_link_libraries(lan_config_bench PRIVATE kxlancfg benchmark::benchmark)
  target_include_directories(lan_config_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(lan_config_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
