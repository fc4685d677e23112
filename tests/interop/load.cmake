# --load against real servers: nginx-rtmp with 200 RTMP players of one stream,
# node-media-server with 50 HTTP-FLV and 50 WebSocket-FLV players; our probe publisher
# feeds each.
pacelens_test(load_interop_test LABEL interop TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/load_interop_test.cpp
  LIBS pacelens_test_rtmp pacelens_test_support pacelens_probe nlohmann_json::nlohmann_json)
add_dependencies(load_interop_test pacelens)
