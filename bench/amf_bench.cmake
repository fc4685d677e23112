pacelens_bench(bench_amf SOURCES amf_bench.cpp LIBS pacelens_amf)
