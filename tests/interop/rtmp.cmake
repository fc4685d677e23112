# The RTMP session against real peers (nginx-rtmp, nginx's stream module terminating TLS
# for rtmps, ffmpeg, node-media-server, ffprobe), each started on 127.0.0.1 with a free
# port by the test and stopped by pid.
pacelens_test(rtmp_interop_test LABEL interop TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtmp_interop_test.cpp
  LIBS pacelens_test_rtmp pacelens_test_web pacelens_test_support pacelens_probe
    nlohmann_json::nlohmann_json)
add_dependencies(rtmp_interop_test pacelens)
