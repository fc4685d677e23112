# A TCP relay that can hold what the server sends (the analysis tests' stalled path).
add_library(pacelens_test_tcp_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/tcp_relay.cpp)
target_link_libraries(pacelens_test_tcp_relay PUBLIC Threads::Threads)
