// Decode, encode, decode, encode: the two encodings must be the same bytes.
// The first input byte picks the version; the rest is one value.
#include <string>

#include "fuzz/amf_fuzz_common.h"

namespace {

using namespace pacelens;

// AMF0 writes an empty key as the start of the end mark, so such a value cannot
// come back as it went.
bool hasEmptyKey(const amf::Value& v, int depth = 0) {
  if (depth > amf::kMaxNestingDepth + 1) return false;
  if (const amf::Array* a = v.asArray()) {
    for (const auto& e : *a) {
      if (hasEmptyKey(e, depth + 1)) return true;
    }
  }
  if (const amf::Object* o = v.asObject()) {
    for (const auto& [k, e] : o->m()) {
      if (k.empty() || hasEmptyKey(e, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const amf::Version ver = (data[0] & 1) ? amf::kAmf3 : amf::kAmf0;
  constexpr size_t kLimit = 1 << 20;

  amf::Decoder dec1;
  MemoryReader r1(std::span<const uint8_t>(data + 1, size - 1));
  auto [v1, err1] = dec1.Decode(r1, ver);
  if (err1) return 0;

  amf::Encoder enc;
  amf::fuzz::BoundedSink out1(kLimit);
  auto [n1, eerr1] = enc.Encode(out1, v1, ver);
  if (eerr1) return 0;  // refused kinds (typed object, date in AMF0), or too large
  if (n1 != out1.data().size()) __builtin_trap();
  if (ver == amf::kAmf0 && hasEmptyKey(v1)) return 0;

  amf::Decoder dec2;
  MemoryReader r2(out1.data());
  auto [v2, err2] = dec2.Decode(r2, ver);
  if (err2) {
    // A byte sequence is written as an array, one level deeper than it was.
    if (err2.is(ErrorKind::kLimit)) return 0;
    __builtin_trap();
  }
  if (r2.remaining() != 0) __builtin_trap();

  amf::fuzz::BoundedSink out2(kLimit);
  auto [n2, eerr2] = enc.Encode(out2, v2, ver);
  if (eerr2 || n2 != n1 || out2.data() != out1.data()) __builtin_trap();
  return 0;
}
