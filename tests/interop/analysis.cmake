# The analysis (--json) against real servers: ffmpeg serving a file as fast as it can,
# node-media-server with its GOP cache, nginx-rtmp.
pacelens_test(analysis_interop_test LABEL interop TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_interop_test.cpp
  LIBS pacelens_test_rtmp pacelens_test_support nlohmann_json::nlohmann_json)
add_dependencies(analysis_interop_test pacelens)
