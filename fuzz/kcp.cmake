pacelens_fuzzer(fuzz_kcp_engine SOURCES kcp_engine.cpp LIBS pacelens_kcp RUNS 70000)
