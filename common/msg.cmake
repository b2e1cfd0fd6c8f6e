# Message files, language and code pages, formatted print, time and date
# texts, temporary files.
add_library(kxcommon_msg STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/msg.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/lang.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fmt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/timetext.cpp)
target_link_libraries(kxcommon_msg PUBLIC kxcommon_path)
target_include_directories(kxcommon_msg PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kxcommon INTERFACE kxcommon_msg)

kx_test_helper(msg_probe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_probe.cpp LIBS kxcommon_msg)
kx_test(msg_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_test.cpp
  LIBS kxcommon_msg
  HELPERS msg_probe)
kx_test(fmt_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/fmt_test.cpp LIBS kxcommon_msg)
kx_test(time_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/time_test.cpp LIBS kxcommon_msg)
kx_test(lang_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/lang_test.cpp
  LIBS kxcommon_msg
  HELPERS msg_probe)
kx_test(msg_oom_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_oom_test.cpp LIBS kxcommon_msg)
target_link_options(msg_oom_test PRIVATE -Wl,--wrap=malloc)
