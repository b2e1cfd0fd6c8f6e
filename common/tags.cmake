# Tag references, the binary search tree, tag lists over the kernel, and the
# table of kernel operations (real kernel or null layer) the tag lists call.
add_library(kxcommon_tags STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tagref.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bstree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kxfuncs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nullkx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/taglist.cpp)
target_include_directories(kxcommon_tags PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kxcommon_tags PUBLIC kxcommon_ct rtcore)
target_link_libraries(kxcommon INTERFACE kxcommon_tags)

kx_test(tagref_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tagref_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/bstree_test.cpp
  LIBS kxcommon_tags)

kx_test_helper(taglist_probe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/taglist_probe.cpp
  LIBS kxcommon_tags)
kx_test(taglist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/taglist_test.cpp
  LIBS kxcommon_tags
  HELPERS taglist_probe)
