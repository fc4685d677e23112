pacelens_bench(bench_kmp SOURCES kmp_bench.cpp LIBS pacelens_kmp)
