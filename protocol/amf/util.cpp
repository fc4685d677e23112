#include "protocol/amf/util.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "utils/bytes.h"

namespace pacelens::amf {

namespace {
// The first read asks for at most this much; later reads double it, so the buffer
// never runs more than twice ahead of the bytes the source really has.
constexpr size_t kFirstChunk = 64 * 1024;
}  // namespace

namespace {

// Semantically one read request for n bytes, taken in growing pieces so that a
// declared length far beyond the data does not allocate the declared size. The
// buffer handed back with an error is n bytes long when that is small.
template <typename Buffer>
std::pair<Buffer, Error> readBytesInto(ByteSource& r, size_t n) {
  Buffer buf;
  if (n == 0) return {std::move(buf), {}};
  auto fail = [&](size_t got, Error err) {
    buf.resize(n <= kFirstChunk ? n : got);
    return std::pair{std::move(buf), std::move(err)};
  };
  size_t got = 0;
  size_t chunk = std::min(n, kFirstChunk);
  while (got < n) {
    buf.resize(got + chunk);
    auto* data = reinterpret_cast<uint8_t*>(buf.data());
    IoResult res = r.Read(std::span<uint8_t>(data + got, chunk));
    if (res.err && got == 0) return fail(res.n, res.err);
    got += std::min(res.n, chunk);
    if (got < n && (res.err || res.n < chunk)) {
      return fail(got, Errorf("decode read bytes failed: expected %d got %d", n, got));
    }
    chunk = std::min(n - got, chunk * 2);
  }
  return {std::move(buf), {}};
}

}  // namespace

std::pair<std::vector<uint8_t>, Error> ReadBytes(ByteSource& r, size_t n) {
  return readBytesInto<std::vector<uint8_t>>(r, n);
}

std::pair<std::string, Error> ReadString(ByteSource& r, size_t n) {
  return readBytesInto<std::string>(r, n);
}

std::pair<uint8_t, Error> ReadByte(ByteSource& r) {
  // ReadBytes of 1 without the allocation: one request, the same errors.
  uint8_t b = 0;
  IoResult res = r.Read(std::span<uint8_t>(&b, 1));
  if (res.err) return {0, res.err};
  if (res.n < 1) return {0, Errorf("decode read bytes failed: expected %d got %d", 1, res.n)};
  return {b, {}};
}

std::pair<uint8_t, Error> ReadMarker(ByteSource& r) { return ReadByte(r); }

Error AssertMarker(ByteSource& r, bool check, uint8_t expected) {
  if (!check) return {};
  auto [marker, err] = ReadMarker(r);
  if (err) return err;
  if (marker != expected) {
    return Errorf("decode assert marker failed: expected %v got %v", expected, marker);
  }
  return {};
}

IoResult WriteBytes(ByteSink& w, std::span<const uint8_t> bytes) { return w.Write(bytes); }

Error WriteByte(ByteSink& w, uint8_t b) { return w.Write(std::span<const uint8_t>(&b, 1)).err; }

Error WriteMarker(ByteSink& w, uint8_t marker) { return WriteByte(w, marker); }

Error ReadUint16(ByteSource& r, uint16_t& v) {
  uint8_t b[2];
  Error err = ReadFull(r, b);
  v = err ? 0 : be::Uint16(b);
  return err;
}

Error ReadUint32(ByteSource& r, uint32_t& v) {
  uint8_t b[4];
  Error err = ReadFull(r, b);
  v = err ? 0 : be::Uint32(b);
  return err;
}

Error ReadFloat64(ByteSource& r, double& v) {
  uint8_t b[8];
  Error err = ReadFull(r, b);
  if (err) {
    v = 0;
    return err;
  }
  v = std::bit_cast<double>(be::Uint64(b));
  return {};
}

void PutFloat64(uint8_t* p, double v) { be::PutUint64(p, std::bit_cast<uint64_t>(v)); }

}  // namespace pacelens::amf
