# AMF codec: the command reader, both decoders with a session-long Decoder, and a
# decode-encode-decode round trip.
foreach(target amf_cmd_fuzz amf_decode0_fuzz amf_decode3_fuzz amf_roundtrip_fuzz)
  pacelens_fuzzer(${target} SOURCES ${target}.cpp LIBS pacelens_amf SECONDS 30)
endforeach()
