# --compare against real servers: nginx-rtmp against itself through a delaying relay,
# node-media-server's RTMP against its HTTP-FLV and WebSocket-FLV.
pacelens_test(compare_interop_test LABEL interop TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compare_interop_test.cpp
  LIBS pacelens_test_rtmp pacelens_test_support pacelens_test_tcp_relay nlohmann_json::nlohmann_json)
add_dependencies(compare_interop_test pacelens)
