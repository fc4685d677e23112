pacelens_bench(bench_compare SOURCES ${CMAKE_CURRENT_LIST_DIR}/compare_bench.cpp LIBS pacelens_compare)
