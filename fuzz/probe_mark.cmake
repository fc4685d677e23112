# The probe mark's SEI reader and writer over AVC and HEVC NAL units and tag bodies.
pacelens_fuzzer(probe_mark_fuzz SOURCES probe_mark_fuzz.cpp LIBS pacelens_flv RUNS 500000)
