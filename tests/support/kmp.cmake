# The loopback KMP server as a program, for benchmarks and manual runs; no test runs it,
# so a sanitizer tree does not build it.
if(NOT PACELENS_SANITIZE)
  add_executable(kmp-test-server ${CMAKE_CURRENT_LIST_DIR}/kmp_server_main.cpp)
  target_link_libraries(kmp-test-server PRIVATE pacelens_loopback)
  set_target_properties(kmp-test-server PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
endif()
