# AMF codec: the command reader, both decoders with a session-long Decoder, and a
# decode-encode-decode round trip.
foreach(target amf_cmd_fuzz amf_roundtrip_fuzz)
  pacelens_fuzzer(${target} SOURCES ${target}.cpp LIBS pacelens_amf RUNS 150000)
endforeach()
pacelens_fuzzer(amf_decode0_fuzz SOURCES amf_decode_fuzz.cpp LIBS pacelens_amf RUNS 120000)
pacelens_fuzzer(amf_decode3_fuzz SOURCES amf_decode_fuzz.cpp LIBS pacelens_amf RUNS 150000)
foreach(version 0 3)
  target_compile_definitions(amf_decode${version}_fuzz PRIVATE AMF_VERSION=${version})
endforeach()
