// Decode at version 0: every value of the input, one after the other.
#include "fuzz/amf_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  pacelens::amf::fuzz::withoutPerInputLeakCheck(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pacelens;
  static amf::fuzz::SessionDecoder session;
  amf::Decoder& dec = session.next();
  MemoryReader r(std::span<const uint8_t>(data, size));
  while (r.remaining() > 0) {
    size_t before = r.remaining();
    auto [v, err] = dec.Decode(r, 0);
    if (err) break;
    if (r.remaining() >= before) __builtin_trap();  // a value always takes bytes
  }
  return 0;
}
