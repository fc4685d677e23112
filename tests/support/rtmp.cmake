# In-memory duplex connection for session tests.
add_library(pacelens_test_duplex STATIC ${CMAKE_CURRENT_LIST_DIR}/duplex.cpp)
target_link_libraries(pacelens_test_duplex PUBLIC pacelens_net)

# Real peers (nginx, node-media-server, ffmpeg) started as child processes, with the
# loopback RTMP server the tests script.
add_library(pacelens_test_rtmp STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interop_work.cpp)
target_link_libraries(pacelens_test_rtmp PUBLIC pacelens_loopback PRIVATE pacelens_test_support)
