# FLV audio/video tag bodies: legacy and Enhanced headers, ModEx, multitrack.
pacelens_fuzzer(flv_codec_fuzz SOURCES flv_codec_fuzz.cpp LIBS pacelens_flv RUNS 500000)
