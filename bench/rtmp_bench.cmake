pacelens_bench(bench_rtmp SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtmp_bench.cpp LIBS pacelens_rtmp)
