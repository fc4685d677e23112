// Bit-level writing for the generated stream's codec headers and pictures.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "utils/bytes.h"

namespace pacelens::source {

// MSB-first bit writer with the Exp-Golomb codes of H.264 and HEVC.
class Bits {
 public:
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(uint32_t v) {
    const uint32_t code = v + 1;
    const int len = std::bit_width(code);
    put(0, len - 1);
    put(code, len);
  }
  void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
  // rbsp_trailing_bits: a stop bit and zeros to the byte boundary.
  void trailing() {
    bit(1);
    while (used_ != 0) bit(0);
  }
  void align() {
    while (used_ != 0) bit(0);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void bit(uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// NAL unit from its header bytes (one for H.264, two for HEVC) and an RBSP: emulation
// prevention keeps the payload from ever holding a start code.
inline std::vector<uint8_t> nal(std::initializer_list<uint8_t> header,
                                const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out(header);
  out.reserve(header.size() + rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A NAL unit as FLV carries it: its 32-bit length, then the unit.
inline void putLengthPrefixed(std::vector<uint8_t>& out, const std::vector<uint8_t>& unit) {
  be::AppendUint32(out, uint32_t(unit.size()));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace pacelens::source
