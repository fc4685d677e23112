# In-memory duplex connection for session tests, and the loopback RTMP server that
# answers with the session's serving side (also the base of a bundled stream source).
add_library(pacelens_test_duplex STATIC ${CMAKE_CURRENT_LIST_DIR}/duplex.cpp)
target_link_libraries(pacelens_test_duplex PUBLIC pacelens_net)

add_library(pacelens_test_rtmp STATIC ${CMAKE_CURRENT_LIST_DIR}/rtmp_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_process.cpp)
target_link_libraries(pacelens_test_rtmp PUBLIC pacelens_rtmp pacelens_net)
