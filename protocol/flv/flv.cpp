#include "protocol/flv/flv.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "utils/utils.h"

namespace pacelens::flv {

namespace {

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }

// Reads size bytes into fresh storage. The size comes from the peer (at most 16 MiB by
// its width), so the storage grows with the bytes that really arrive instead of being
// taken whole up front: a stream that announces a huge tag and stops costs little.
Error readData(ByteSource& r, uint32_t size, std::vector<uint8_t>& data) {
  constexpr size_t kFirstStep = 256 * 1024;
  size_t have = 0;
  size_t want = std::min<size_t>(size, kFirstStep);
  data.resize(want);
  while (have < size) {
    Error err = ReadFull(r, std::span<uint8_t>(data).subspan(have, want - have));
    if (err) {
      // Only an end before the first byte of the data is a clean end.
      return have > 0 && isEOF(err) ? ErrUnexpectedEOF() : err;
    }
    have = want;
    want = std::min<size_t>(size, want * 2);
    data.resize(want);
  }
  return {};
}

}  // namespace

//  0      3    4      5          9            13
//  +------+----+------+----------+------------+
//  | FLV  |ver |flags | hdr size | prev size 0|   flags: bit 2 audio, bit 0 video
//  +------+----+------+----------+------------+
Header ParseHeader(ByteSource& r) {
  std::array<uint8_t, kHeaderSize> b{};
  Header h;
  if (Error err = ReadFull(r, b)) {
    h.err = err;
    return h;
  }
  if (b[0] != 'F' || b[1] != 'L' || b[2] != 'V')
    h.err = Error(ErrorKind::kProtocol, "not a flv header");
  h.audio = (b[4] >> 2) & 1;
  h.video = b[4] & 1;
  return h;
}

//  0     1          4             7     8          11          11+size
//  +-----+----------+-------------+-----+----------+-- ... --+-----------+
//  |type | data size| timestamp   | ext | stream id|  data    | prev size |
//  +-----+----------+-------------+-----+----------+-- ... --+-----------+
//  timestamp = ext << 24 | 24-bit timestamp; prev size = data size + 11
Tag ParseTag(ByteSource& r) {
  Tag t;
  std::array<uint8_t, kTagHeaderSize> head{};
  if (Error err = ReadFull(r, head)) {
    t.err = err;
    return t;
  }
  t.type = head[0];
  t.size = be24(&head[1]);
  t.timestamp = uint32_t(head[7]) << 24 | be24(&head[4]);
  if (Error err = readData(r, t.size, t.data)) {
    t.err = err;
    return t;
  }
  std::array<uint8_t, kTagTrailerSize> trailer{};
  if (Error err = ReadFull(r, trailer)) {
    t.err = err;
    return t;
  }
  if (be32(trailer.data()) != t.size + kTagHeaderSize) {
    t.err = Error(ErrorKind::kProtocol, "check flv previousTagSize error");
  }
  return t;
}

std::vector<uint8_t> CreateTag(const AVPacket& pkt) {
  const uint32_t length = pkt.Length & 0xFFFFFF;
  std::vector<uint8_t> tag(size_t(pkt.Length) + kTagHeaderSize + kTagTrailerSize, 0);
  tag[0] = pkt.TypeID;
  tag[1] = uint8_t(length >> 16);
  tag[2] = uint8_t(length >> 8);
  tag[3] = uint8_t(length);
  tag[4] = uint8_t(pkt.Timestamp >> 16);
  tag[5] = uint8_t(pkt.Timestamp >> 8);
  tag[6] = uint8_t(pkt.Timestamp);
  tag[7] = uint8_t(pkt.Timestamp >> 24);
  const size_t n = std::min<size_t>(pkt.Body.size(), pkt.Length);
  if (n > 0) std::memcpy(tag.data() + kTagHeaderSize, pkt.Body.data(), n);
  const uint32_t prev = pkt.Length + kTagHeaderSize;
  uint8_t* p = tag.data() + tag.size() - kTagTrailerSize;
  p[0] = uint8_t(prev >> 24);
  p[1] = uint8_t(prev >> 16);
  p[2] = uint8_t(prev >> 8);
  p[3] = uint8_t(prev);
  return tag;
}

Flv NewFlv(const std::string& host, const std::string& app, const std::string& name,
           const std::string& ip, std::map<std::string, std::vector<std::string>> query) {
  Flv f;
  f.dataChanCapacity = 2048;
  f.ID = RandStringBytesMaskImpr(32);
  f.IP = ip;
  f.StreamHost = host;
  f.StreamApp = app;
  f.StreamName = name;
  f.StreamPath = "/" + app + "/" + name;
  f.StreamQuery = std::move(query);
  f.CreateTime = nowMillis();
  return f;
}

Error Flv::source(ByteSource*& src, const char* none) {
  src = nullptr;
  if (IsWebsocket) {
    if (WsConn == nullptr) return Error(none);
    return WsConn->NextReader(src);
  }
  if (Req != nullptr) {
    src = Req;
  } else if (Resp != nullptr) {
    src = Resp;
  } else {
    return Error(none);
  }
  return {};
}

Header Flv::ReadHeader() {
  ByteSource* src = nullptr;
  if (Error err = source(src, "no io reader set")) return Header{0, 0, err};
  InBytes += kHeaderSize;
  return ParseHeader(*src);
}

Error Flv::ReadMessage(AVPacket& pkt) {
  ByteSource* src = nullptr;
  if (Error err = source(src, "no io reader is set")) return err;
  Tag tag = ParseTag(*src);
  if (tag.err) return tag.err;
  InBytes += uint32_t(tag.size + kTagHeaderSize + kTagTrailerSize);
  pkt = AVPacket();
  pkt.StreamID = 1;
  pkt.TypeID = tag.type;
  pkt.Length = tag.size;
  pkt.Timestamp = tag.timestamp;
  pkt.setBody(std::move(tag.data));
  switch (tag.type) {
    case 8:
      pkt.ChunkID = 6;
      break;
    case 9:
      pkt.ChunkID = 7;
      break;
    case 18:
      pkt.ChunkID = 5;
      break;
    default:
      pkt.ChunkID = 0;
      break;
  }
  return {};
}

}  // namespace pacelens::flv
