# Configuration table container (reader and writer), object table lookup and
# the record codecs of the application tables.
add_library(kxcommon_ct STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ct.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objtable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/apptables.cpp)
target_include_directories(kxcommon_ct PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kxcommon_ct PUBLIC kxcommon_path)
target_link_libraries(kxcommon INTERFACE kxcommon_ct)

kx_test(ct_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ct_test.cpp
  LIBS kxcommon)
kx_test(obj_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/obj_test.cpp
  LIBS kxcommon)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tools/CMakeLists.txt)
  kx_test(ct_tools_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ct_tools_test.cpp
    LIBS kxcommon
    HELPERS ctgen ctdump)
endif()
