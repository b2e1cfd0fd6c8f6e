# The LAN receive task's configuration: 100 000 published names loaded from
# netwharf.ct (rebuild) and from the netwharf.dat cache, beside a plain read
# of the cache file's bytes in the same run; and 10 000 bind lookups.
if(TARGET kxlancfg)
  add_executable(lan_config_bench ${CMAKE_CURRENT_LIST_DIR}/lan_config_bench.cpp)
  target_link_libraries(lan_config_bench PRIVATE kxlancfg benchmark::benchmark)
  target_include_directories(lan_config_bench PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(lan_config_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
# LAN values into tags with real processes: lansend stations through the
# receive task into the database, beside a raw TCP sink reading the same
# streams and kx_write of the same 83 tags in one call.
if(TARGET netwharf AND TARGET lansend)
  add_executable(lan_bench ${CMAKE_CURRENT_LIST_DIR}/lan_bench.cpp)
  target_link_libraries(lan_bench PRIVATE kxlancfg kxtesting kxkernel kxplatform benchmark::benchmark)
  target_include_directories(lan_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(lan_bench PRIVATE NETWHARF_PATH="$<TARGET_FILE:netwharf>"
                             LANSEND_PATH="$<TARGET_FILE:lansend>" KX_HOME_DIR="${KX_HOME}")
  add_dependencies(lan_bench netwharf lansend)
  set_target_properties(lan_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
