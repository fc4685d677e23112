// Decode at one AMF version (0 or 3, from AMF_VERSION): every value of the input, one
// after the other.
#include "fuzz/amf_fuzz_common.h"

static_assert(AMF_VERSION == 0 || AMF_VERSION == 3, "AMF_VERSION must be 0 or 3");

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
    auto [v, err] = dec.Decode(r, AMF_VERSION);
    if (err) break;
    if (r.remaining() >= before) __builtin_trap();  // a value always takes bytes
  }
  return 0;
}
