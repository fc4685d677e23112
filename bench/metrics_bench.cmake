pacelens_bench(bench_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp LIBS pacelens_metrics)
