// A fast 64-bit hash of bytes, for telling payloads apart (equal or not), never for
// security: eight bytes a step, each mixed in by a multiply, and a final avalanche
// (MurmurHash3's fmix64) so that every input bit reaches every output bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace pacelens {

inline uint64_t Hash64(std::span<const uint8_t> data, uint64_t seed = 0) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = seed ^ (uint64_t(data.size()) * kMul);
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB35A8F3E9B53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace pacelens
