# Path records, the path resolver, file-system operations, the directory
# walk and pointer lists.
add_library(kxcommon_path STATIC
  ${CMAKE_CURRENT_LIST_DIR}/path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptrlist.cpp)
target_include_directories(kxcommon_path PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kxcommon_path PUBLIC ZLIB::ZLIB)
target_link_libraries(kxcommon INTERFACE kxcommon_path)

kx_test(path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/path_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/path_fs_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/walk_test.cpp
  LIBS kxcommon_path)
