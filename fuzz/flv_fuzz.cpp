// The first byte picks the carrier and the read size; the rest is the stream.
//  - even: HTTP-FLV, one body read in pieces of (byte >> 1) + 1 bytes;
//  - odd: WebSocket-FLV, messages each preceded by a 2-byte big-endian length.
// Every tag delivered must rebuild, through CreateTag, into bytes that parse back to it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "protocol/flv/flv.h"

namespace {

using namespace pacelens;

class Pieces : public ByteSource {
 public:
  Pieces(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    if (pos_ >= size_) return {0, ErrEOF()};
    size_t n = std::min({buf.size(), step_, size_ - pos_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  const uint8_t* data_;
  size_t size_, step_, pos_ = 0;
};

class Messages : public net::MessageSource {
 public:
  Messages(const uint8_t* data, size_t size) {
    while (size >= 2) {
      size_t n = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
      list_.emplace_back(data + 2, data + 2 + n);
      data += 2 + n;
      size -= 2 + n;
    }
  }
  Error NextReader(ByteSource*& r) override {
    if (list_.empty()) return Error("closed");
    current_ = std::move(list_.front());
    list_.pop_front();
    reader_.reset(current_);
    r = &reader_;
    return {};
  }

 private:
  std::deque<std::vector<uint8_t>> list_;
  std::vector<uint8_t> current_;
  MemoryReader reader_;
};

void checkRoundTrip(const AVPacket& pkt) {
  std::vector<uint8_t> tag = flv::CreateTag(pkt);
  MemoryReader r(tag);
  auto [back, err] = flv::ParseTag(r);
  if (err || back.type != pkt.TypeID || back.timestamp != pkt.Timestamp ||
      back.data.size() != pkt.Length || back.data.size() != pkt.Body.size() ||
      !std::equal(back.data.begin(), back.data.end(), pkt.Body.begin()) || r.remaining() != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  flv::Flv f = flv::NewFlv("h", "", "", "", {});
  Pieces body(data, size, (mode >> 1) + 1);
  Messages messages(data, size);
  if (mode & 1) {
    f.WsConn = &messages;
    f.IsWebsocket = true;
  } else {
    f.Resp = &body;
  }
  f.ReadHeader();
  // The header counts 13 bytes whenever there was a source to read it from.
  if (!(mode & 1) && f.InBytes != 13) std::abort();
  int64_t expected = f.InBytes;
  // Every tag takes at least 15 bytes, so this ends well within the input's size.
  for (size_t i = 0; i <= size; ++i) {
    AVPacket pkt;
    if (f.ReadMessage(pkt)) break;
    if (pkt.Body.size() != pkt.Length) std::abort();
    expected += int64_t(pkt.Length) + 15;
    checkRoundTrip(pkt);
  }
  if (f.InBytes != expected) std::abort();
  return 0;
}
