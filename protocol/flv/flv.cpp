/*
 * Turns FLV bytes into tags and tags back into bytes, and feeds a player session from an HTTP body
 * or WebSocket messages. The stream and in-memory parsers share the same header and trailer steps
 * and differ in who holds the data: ParseTag fills storage the tag owns, ParseTagView points into
 * the reader's bytes. SplitTags and ReadFile build on the view form, so their tags last as long as
 * those bytes. A session calls ReadHeader once, then ReadMessage repeatedly, and the two share
 * headerMessage_ so that tags packed behind a WebSocket header are not lost.
 */
#include "protocol/flv/flv.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "utils/bytes.h"
#include "utils/format.h"
#include "utils/utils.h"

namespace pacelens::flv {

namespace {

// Reads size bytes into fresh storage. The size comes from the peer (at most 16 MiB by
// its width), so the storage grows with the bytes that really arrive instead of being
// taken whole up front: a stream that announces a huge tag and stops costs little.
Error readData(ByteSource& r, uint32_t size, std::vector<uint8_t>& data) {
  // Each filled step doubles the next target: a size of 1,000,000 is read up to 262,144, then
  // 524,288, then 1,000,000. A size of 0 skips the loop and succeeds without reading.
  constexpr size_t kFirstStep = 256 * 1024;
  size_t have = 0;
  size_t want = std::min<size_t>(size, kFirstStep);
  data.resize(want);
  while (have < size) {
    // The span is rebuilt on each pass because the resize below may move the storage.
    Error err = ReadFull(r, std::span<uint8_t>(data).subspan(have, want - have));
    if (err) {
      // Drops the step that was not filled, so data never ends in zeros that did not come from the
      // stream.
      data.resize(have);
      // Only an end before the first byte of the data is a clean end.
      return have > 0 && isEOF(err) ? ErrUnexpectedEOF() : err;
    }
    have = want;
    want = std::min<size_t>(size, want * 2);
    data.resize(want);
  }
  return {};
}

//  0     1          4             7     8          11          11+size
//  +-----+----------+-------------+-----+----------+-- ... --+-----------+
//  |type | data size| timestamp   | ext | stream id|  data    | prev size |
//  +-----+----------+-------------+-----+----------+-- ... --+-----------+
//  timestamp = ext << 24 | 24-bit timestamp; prev size = data size + 11
uint32_t decodeTagHeader(const std::array<uint8_t, kTagHeaderSize>& head, Tag& tag) {
  tag.type = head[0];
  // The extension byte holds the top 8 bits: low bytes 00 00 10 with extension 01 give 0x01000010.
  // The stream id in bytes 8 to 10 is ignored.
  tag.timestamp = uint32_t(head[7]) << 24 | be::Uint24(&head[4]);
  return be::Uint24(&head[1]);
}

void encodeTagHeader(uint8_t* p, uint8_t type, uint32_t size, uint32_t timestamp) {
  p[0] = type;
  be::PutUint24(p + 1, size);
  be::PutUint24(p + 4, timestamp);
  p[7] = uint8_t(timestamp >> 24);
  be::PutUint24(p + 8, 0);
}

// Run after the data has been consumed, so r stands exactly on the trailer. Data of 100 bytes must
// be followed by 111; a 24-bit size plus 11 cannot overflow.
Error checkTrailer(ByteSource& r, uint32_t size) {
  std::array<uint8_t, kTagTrailerSize> trailer{};
  if (Error err = ReadFull(r, trailer)) return err;
  if (be::Uint32(trailer.data()) != size + kTagHeaderSize) {
    return Error(ErrorKind::kProtocol, "check flv previousTagSize error");
  }
  return {};
}

// Body's place inside storage, or -1 when it views other bytes.
std::ptrdiff_t offsetIn(std::span<const uint8_t> data, const std::vector<uint8_t>& storage) {
  // Empty data counts as not owned, so callers take their view or copy path, which handles zero
  // bytes.
  if (data.empty() || storage.empty()) return -1;
  const uint8_t* begin = storage.data();
  if (data.data() >= begin && data.data() + data.size() <= begin + storage.size()) {
    return data.data() - begin;
  }
  return -1;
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

std::array<uint8_t, kHeaderSize> CreateHeader(bool audio, bool video) {
  return {'F', 'L', 'V', 1, uint8_t((audio ? 4 : 0) | (video ? 1 : 0)), 0, 0, 0, 9, 0, 0, 0, 0};
}

Tag::Tag(uint8_t type, uint32_t timestamp, std::vector<uint8_t> bytes)
    : type(type), timestamp(timestamp), storage_(std::move(bytes)) {
  // Set in the body because data is declared before storage_ and would otherwise be initialised
  // before the bytes are in place.
  data = storage_;
}

Tag Tag::View(uint8_t type, uint32_t timestamp, std::span<const uint8_t> bytes) {
  Tag t(type, timestamp);
  t.data = bytes;
  return t;
}

Tag::Tag(const Tag& other) { *this = other; }

Tag& Tag::operator=(const Tag& other) {
  if (this == &other) return *this;
  type = other.type;
  timestamp = other.timestamp;
  // The place is kept as an offset since the copied storage has another address: data starting at
  // byte 4 of the source's storage starts at byte 4 of the copy.
  const std::ptrdiff_t off = offsetIn(other.data, other.storage_);
  if (off >= 0) {
    storage_ = other.storage_;
    data = std::span<const uint8_t>(storage_).subspan(size_t(off), other.data.size());
  } else {
    storage_.clear();
    data = other.data;
  }
  return *this;
}

void Tag::setData(std::vector<uint8_t> bytes) {
  storage_ = std::move(bytes);
  data = storage_;
}

std::vector<uint8_t> Tag::takeData() {
  std::vector<uint8_t> out;
  // Moving is right only when data covers the whole storage; a view, or a part of the storage, is
  // copied so the result holds exactly the bytes of data.
  if (offsetIn(data, storage_) == 0 && data.size() == storage_.size()) {
    out = std::move(storage_);
  } else {
    out.assign(data.begin(), data.end());
  }
  storage_.clear();
  data = {};
  return out;
}

bool operator==(const Tag& a, const Tag& b) {
  return a.type == b.type && a.timestamp == b.timestamp &&
         std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end());
}

std::pair<Tag, Error> ParseTag(ByteSource& r) {
  std::pair<Tag, Error> out;
  auto& [t, err] = out;
  std::array<uint8_t, kTagHeaderSize> head{};
  if ((err = ReadFull(r, head))) return out;
  const uint32_t size = decodeTagHeader(head, t);
  std::vector<uint8_t> bytes;
  err = readData(r, size, bytes);
  // Done before err is looked at, so a failed read still hands back the data it got.
  t.setData(std::move(bytes));
  // The trailer is read only after complete data, which also keeps the first error from being
  // overwritten.
  if (!err) err = checkTrailer(r, size);
  return out;
}

std::pair<Tag, Error> ParseTagView(MemoryReader& r) {
  std::pair<Tag, Error> out;
  auto& [t, err] = out;
  std::array<uint8_t, kTagHeaderSize> head{};
  if ((err = ReadFull(r, head))) return out;
  const uint32_t size = decodeTagHeader(head, t);
  // As ParseTag: an end before the first byte of the data is a clean end.
  if ((err = r.ReadView(size, t.data))) return out;
  err = checkTrailer(r, size);
  return out;
}

std::vector<uint8_t> CreateTag(const AVPacket& pkt) {
  const uint32_t length = pkt.Length & 0xFFFFFF;
  std::vector<uint8_t> tag(size_t(pkt.Length) + kTagHeaderSize + kTagTrailerSize, 0);
  encodeTagHeader(tag.data(), pkt.TypeID, length, pkt.Timestamp);
  // With Length 5 and a Body of 3 bytes the tag is 20 bytes long: header 11, data 3, two zeros,
  // and a trailer of 16.
  const size_t n = std::min<size_t>(pkt.Body.size(), pkt.Length);
  // An empty Body may have a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(tag.data() + kTagHeaderSize, pkt.Body.data(), n);
  be::PutUint32(tag.data() + tag.size() - kTagTrailerSize, pkt.Length + kTagHeaderSize);
  return tag;
}

// Bytes already in out stay in front. The tag's data must not view out itself, because growing out
// may move those bytes.
void AppendTag(std::vector<uint8_t>& out, const Tag& tag) {
  const uint32_t size = uint32_t(tag.data.size());
  const size_t at = out.size();
  out.resize(at + kTagHeaderSize);
  encodeTagHeader(out.data() + at, tag.type, size, tag.timestamp);
  out.insert(out.end(), tag.data.begin(), tag.data.end());
  be::AppendUint32(out, size + kTagHeaderSize);
}

std::vector<uint8_t> CreateTag(const Tag& tag) {
  std::vector<uint8_t> out;
  out.reserve(tag.data.size() + kTagHeaderSize + kTagTrailerSize);
  AppendTag(out, tag);
  return out;
}

// Tags are added to whatever the vector already holds, and on an error those split so far remain.
// The stream's bytes must outlive them.
Error SplitTags(std::span<const uint8_t> stream, std::vector<Tag>& tags) {
  MemoryReader r(stream);
  if (Header h = ParseHeader(r); h.err) return h.err;
  for (;;) {
    auto [tag, err] = ParseTagView(r);
    if (isEOF(err)) return {};
    // A cut counts as a normal end only once there is a tag to show; with none, the error is
    // returned.
    if (err.is(ErrorKind::kUnexpectedEOF) && !tags.empty()) return {};
    if (err) return err;
    tags.push_back(std::move(tag));
  }
}

Error ReadFile(const std::string& path, File& file) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read %s: %s", path, std::strerror(errno));
  file = File();
  // The bytes must be complete before the split and must not be resized afterwards, since the tags
  // point into them.
  file.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (Error err = SplitTags(file.bytes, file.tags)) return Errorf("%s: %s", path, err);
  return {};
}

Error WriteFile(const std::string& path, std::span<const Tag> tags) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("cannot write %s: %s", path, std::strerror(errno));
  const auto header = CreateHeader();
  out.write(reinterpret_cast<const char*>(header.data()), header.size());
  std::vector<uint8_t> bytes;
  for (const Tag& tag : tags) {
    bytes.clear();
    AppendTag(bytes, tag);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Closing flushes what is still buffered, so a late write failure shows in the state tested
  // next.
  out.close();
  return out ? Error() : Errorf("cannot write %s", path);
}

Flv NewFlv(const std::string& host, const std::string& app, const std::string& name,
           const std::string& ip, std::map<std::string, std::vector<std::string>> query) {
  Flv f;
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

// Over HTTP each call gives the same body, while over WebSocket each call moves on to the next
// message. The text in none is the error when nothing is attached.
Error Flv::source(ByteSource*& src, const char* none) {
  src = nullptr;
  if (IsWebsocket) {
    if (WsConn == nullptr) return Error(none);
    return WsConn->NextReader(src);
  }
  if (Resp == nullptr) return Error(none);
  src = Resp;
  return {};
}

Header Flv::ReadHeader() {
  ByteSource* src = nullptr;
  if (Error err = source(src, "no io reader set")) return Header{0, 0, err};
  InBytes += kHeaderSize;
  // A server may send the first tags in the header's message: keep it to read them.
  if (IsWebsocket) headerMessage_ = src;
  return ParseHeader(*src);
}

// If a WebSocket message holds the header and two tags, the first two calls read those tags; the
// third finds the end and goes on to the next message within the same call. On an error pkt is
// left as it was.
Error Flv::ReadMessage(AVPacket& pkt) {
  std::pair<Tag, Error> parsed;
  bool have = false;
  if (headerMessage_ != nullptr) {
    parsed = ParseTag(*headerMessage_);
    // Read on in it until it ends; a clean end there means the next message.
    if (parsed.second) headerMessage_ = nullptr;
    // A fault other than a clean end counts as a result, so it reaches the caller instead of being
    // skipped over.
    have = !isEOF(parsed.second);
  }
  if (!have) {
    ByteSource* src = nullptr;
    if (Error err = source(src, "no io reader is set")) return err;
    parsed = ParseTag(*src);
  }
  auto& [tag, err] = parsed;
  if (err) return err;
  const uint32_t size = uint32_t(tag.data.size());
  // Counts the whole tag, not just its data: 100 data bytes add 115.
  InBytes += uint32_t(size + kTagHeaderSize + kTagTrailerSize);
  pkt = AVPacket();
  pkt.StreamID = 1;
  pkt.TypeID = tag.type;
  pkt.Length = size;
  pkt.Timestamp = tag.timestamp;
  // takeData empties the tag, which is why size was taken earlier.
  pkt.setBody(tag.takeData());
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
    // Other tag types are still delivered, with chunk id 0.
    default:
      pkt.ChunkID = 0;
      break;
  }
  return {};
}

}  // namespace pacelens::flv
