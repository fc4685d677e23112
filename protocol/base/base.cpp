/*
 * Copies packets so that a view into a packet's own storage follows the copy, and starts client
 * records stamped with the wall clock.
 */
#include "protocol/base/base.h"

#include <chrono>

#include "utils/utils.h"

namespace pacelens {

namespace {

// Body's place inside PayloadBuffer, or -1 when it views other storage.
std::ptrdiff_t bodyOffsetIn(const AVPacket& p) {
  // An empty Body also gives -1, so zero-length views are never rebased.
  if (p.Body.empty() || p.PayloadBuffer.empty()) return -1;
  const uint8_t* begin = p.PayloadBuffer.data();
  const uint8_t* end = begin + p.PayloadBuffer.size();
  if (p.Body.data() >= begin && p.Body.data() + p.Body.size() <= end) return p.Body.data() - begin;
  return -1;
}

}  // namespace

// Default member initialisers have already run, so assignment starts from a valid empty packet.
AVPacket::AVPacket(const AVPacket& other) { *this = other; }

AVPacket& AVPacket::operator=(const AVPacket& other) {
  if (this == &other) return *this;
  ChunkID = other.ChunkID;
  Timestamp = other.Timestamp;
  TimestampDelta = other.TimestampDelta;
  Length = other.Length;
  TypeID = other.TypeID;
  StreamID = other.StreamID;
  ReadBytes = other.ReadBytes;
  Capabilities = other.Capabilities;
  PayloadBuffer = other.PayloadBuffer;
  // An offset survives the vector copy where a pointer would not: a Body 11 bytes into the
  // source's buffer starts 11 bytes into this one.
  std::ptrdiff_t off = bodyOffsetIn(other);
  if (off >= 0) {
    Body = std::span<const uint8_t>(PayloadBuffer)
               .subspan(static_cast<size_t>(off), other.Body.size());
  } else {
    Body = other.Body;
  }
  return *this;
}

// The system clock can be set back, so later calls may return smaller values.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

BaseClient NewBaseClient(const std::string& protocol) {
  BaseClient c;
  c.ID = RandStringBytesMaskImpr(32);
  c.Protocol = protocol;
  c.CreateTime = nowMillis();
  return c;
}

}  // namespace pacelens
