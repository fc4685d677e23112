# The metrics through a real Prometheus server (Debian's prometheus, installed by
# scripts/install-deps) that scrapes two pacelens processes: one on the bundled source
# through a relay that can hold it, one on node-media-server fed by ffmpeg.
pacelens_test(metrics_interop_test LABEL interop TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_interop_test.cpp
  LIBS pacelens_test_rtmp pacelens_test_tcp_relay pacelens_test_support
    nlohmann_json::nlohmann_json)
add_dependencies(metrics_interop_test pacelens pacelens-source)
