# KMP: a session dialled into memory, playing or publishing over the fuzzed server stream.
pacelens_fuzzer(kmp_fuzz SOURCES kmp_fuzz.cpp LIBS pacelens_kmp RUNS 15000)
