pacelens_fuzzer(fuzz_rtmp SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtmp_fuzzer.cpp LIBS pacelens_rtmp
  RUNS 40000)
