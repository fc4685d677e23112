// Fixed-width integers in network (big-endian) byte order, as FLV, RTMP, AMF and KMP
// lay them out, and the few little-endian fields (the RTMP message stream id, KCP's
// segment header). The caller has checked that the bytes are there.
//
//   uint32_t size = be::Uint24(tag + 1);
//   be::PutUint32(trailer, size + 11);
//   be::AppendUint16(out, name.size());
#pragma once

#include <cstdint>
#include <vector>

namespace pacelens {

namespace be {

constexpr uint16_t Uint16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
constexpr uint32_t Uint24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
constexpr uint32_t Uint32(const uint8_t* p) { return uint32_t(p[0]) << 24 | Uint24(p + 1); }
constexpr uint64_t Uint64(const uint8_t* p) { return uint64_t(Uint32(p)) << 32 | Uint32(p + 4); }
// A signed 24-bit number in two's complement (FLV's composition time): FF FF FF is -1.
constexpr int32_t Int24(const uint8_t* p) {
  const uint32_t v = Uint24(p);
  return v & 0x800000 ? int32_t(v) - 0x1000000 : int32_t(v);
}

constexpr void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// The low 24 bits of v.
constexpr void PutUint24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
constexpr void PutUint32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  PutUint24(p + 1, v);
}
constexpr void PutUint64(uint8_t* p, uint64_t v) {
  PutUint32(p, uint32_t(v >> 32));
  PutUint32(p + 4, uint32_t(v));
}

// Appends the field to out.
inline void AppendUint16(std::vector<uint8_t>& out, uint16_t v) {
  out.resize(out.size() + 2);
  PutUint16(out.data() + out.size() - 2, v);
}
inline void AppendUint24(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 3);
  PutUint24(out.data() + out.size() - 3, v);
}
inline void AppendUint32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  PutUint32(out.data() + out.size() - 4, v);
}
inline void AppendUint64(std::vector<uint8_t>& out, uint64_t v) {
  out.resize(out.size() + 8);
  PutUint64(out.data() + out.size() - 8, v);
}

}  // namespace be

namespace le {

constexpr uint16_t Uint16(const uint8_t* p) { return uint16_t(p[0] | uint16_t(p[1]) << 8); }
constexpr uint32_t Uint32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
constexpr void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
constexpr void PutUint32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace le

}  // namespace pacelens
