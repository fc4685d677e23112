// Byte helpers every AMF decoder and encoder step is built from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/format.h"
#include "utils/io.h"

namespace pacelens::amf {

// Reads n bytes with one read request. A source error comes back unchanged; a short
// read fails with "decode read bytes failed: expected %d got %d". n = 0 reads nothing.
// The buffer grows with the data delivered, so a huge declared length over a short
// body allocates no more than the body holds.
std::pair<std::vector<uint8_t>, Error> ReadBytes(ByteSource& r, size_t n);
// ReadBytes into a string.
std::pair<std::string, Error> ReadString(ByteSource& r, size_t n);
// ReadBytes of 1, then its only byte.
std::pair<uint8_t, Error> ReadByte(ByteSource& r);
// As ReadByte; the byte is 0 on error.
std::pair<uint8_t, Error> ReadMarker(ByteSource& r);
// With check false, reads nothing. Otherwise reads one marker and requires `expected`:
// "decode assert marker failed: expected %v got %v".
Error AssertMarker(ByteSource& r, bool check, uint8_t expected);

// One write of the whole sequence.
IoResult WriteBytes(ByteSink& w, std::span<const uint8_t> bytes);
// The bytes of a text, as WriteBytes takes them.
inline std::span<const uint8_t> BytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// One write of a one-byte sequence.
Error WriteByte(ByteSink& w, uint8_t b);
Error WriteMarker(ByteSink& w, uint8_t marker);

// Fixed-width big-endian fields, read in full: "EOF" before the first byte,
// "unexpected EOF" inside.
Error ReadUint16(ByteSource& r, uint16_t& v);
Error ReadUint32(ByteSource& r, uint32_t& v);
Error ReadFloat64(ByteSource& r, double& v);

// The 8 bytes of a double in network order (the integer helpers are in utils/bytes.h).
void PutFloat64(uint8_t* p, double v);

}  // namespace pacelens::amf
