pacelens_bench(bench_flv SOURCES ${CMAKE_CURRENT_LIST_DIR}/flv_bench.cpp LIBS pacelens_flv)
