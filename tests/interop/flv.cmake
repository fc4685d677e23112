# The tool's http/https and ws/wss branches against real servers: nginx serving a file
# (http, https), ffmpeg as a one-shot live HTTP-FLV source, and node-media-server fed
# by ffmpeg over RTMP (HTTP-FLV and WebSocket-FLV, and both through an nginx TLS proxy).
pacelens_test(flv_interop_test LABEL interop TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flv_interop_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/../support/peer_process.cpp
  LIBS pacelens_test_flv pacelens_test_web pacelens_test_support pacelens_net
    nlohmann_json::nlohmann_json)
add_dependencies(flv_interop_test pacelens)
