# The metrics through a real Prometheus server (Debian's prometheus, installed by
# scripts/install-deps) that scrapes two pacelens --watch processes: one on the bundled
# source (directly, and through a relay that can hold it), one on node-media-server fed
# by ffmpeg. The source then stops and comes back.
pacelens_test(metrics_interop_test LABEL interop TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_interop_test.cpp
  LIBS pacelens_test_rtmp pacelens_test_tcp_relay pacelens_test_support
    nlohmann_json::nlohmann_json)
add_dependencies(metrics_interop_test pacelens pacelens-source)

# The README's scrape configuration and alert rules through promtool: checked, and the
# rules run on made-up series.
add_test(NAME prometheus_rules_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/prometheus-rules-test ${CMAKE_SOURCE_DIR}/README.md
    ${CMAKE_BINARY_DIR}/tests/interop/prometheus-rules-work)
set_tests_properties(prometheus_rules_test PROPERTIES LABELS interop TIMEOUT 60)
