// Building RTMP wire bytes in tests: byte strings, one message as chunks.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/base/base.h"
#include "protocol/rtmp/chunkmessage.h"

namespace pacelens::rtmp::testbytes {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A packet whose body is a view of `body`, which must outlive it.
inline AVPacket packet(int64_t cs, uint8_t type, uint32_t ts, uint32_t sid, const Bytes& body) {
  AVPacket p;
  p.ChunkID = cs;
  p.TypeID = type;
  p.Timestamp = ts;
  p.StreamID = sid;
  p.Length = static_cast<uint32_t>(body.size());
  p.Body = body;
  return p;
}

// One message on chunk stream cs, as chunks of chunkSize.
inline Bytes message(int64_t cs, uint8_t type, uint32_t ts, uint32_t sid, const Bytes& body,
                     uint32_t chunkSize = 128) {
  return CreateChunk(chunkSize, packet(cs, type, ts, sid, body));
}

}  // namespace pacelens::rtmp::testbytes
