# The loopback KMP server (also a base of the bundled stream source) and its program.
add_library(pacelens_test_kmp STATIC ${CMAKE_CURRENT_LIST_DIR}/kmp_server.cpp)
target_link_libraries(pacelens_test_kmp PUBLIC pacelens_kcp pacelens_flv pacelens_utils
                      Threads::Threads PRIVATE Boost::url)

add_executable(kmp-test-server ${CMAKE_CURRENT_LIST_DIR}/kmp_server_main.cpp)
target_link_libraries(kmp-test-server PRIVATE pacelens_test_kmp)
set_target_properties(kmp-test-server PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
