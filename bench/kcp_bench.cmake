pacelens_bench(bench_kcp SOURCES kcp_bench.cpp LIBS pacelens_kcp)
