# FLV: the tag parser and the Flv reader over a body (read in pieces) and over messages.
pacelens_fuzzer(flv_fuzz SOURCES flv_fuzz.cpp LIBS pacelens_flv RUNS 50000)
