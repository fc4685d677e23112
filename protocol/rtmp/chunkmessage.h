// The RTMP chunk layer: reassembles messages from the interleaved chunks that follow
// the handshake, and cuts one outgoing message into chunks. It keeps no state of its
// own: the session owns the per-chunk-stream state, the chunk sizes and the byte
// counter and passes them in.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/base/base.h"
#include "utils/io.h"

namespace pacelens::rtmp {

// Reassembly memory a session may hold for all its chunk streams together. A peer may
// announce up to 65599 chunk streams with a 16 MiB message each, and each announcement
// takes a buffer of twice its length; 96 MiB holds one message of the largest size the
// format allows next to several large keyframes on other chunk streams.
inline constexpr uint64_t kMaxReassemblyBytes = 96ull << 20;

// State of every chunk stream of a session, keyed by chunk stream id, and the memory
// their reassembly buffers take.
struct ChunkStreams {
  std::unordered_map<int64_t, AVPacket> streams;
  uint64_t bufferBytes = 0;                    // sum of the streams' Capabilities
  uint64_t bufferLimit = kMaxReassemblyBytes;  // tests and embedders may lower it

  ChunkStreams() = default;
  ChunkStreams(const ChunkStreams&) = delete;  // the index below points into streams
  ChunkStreams& operator=(const ChunkStreams&) = delete;

  // The state of one chunk stream; a fresh one has only ChunkID set.
  AVPacket& at(int64_t chunkID);

 private:
  // The streams of the one-byte chunk IDs (those servers use), found without hashing: the
  // map's entries stay where they are.
  AVPacket* oneByte_[64] = {};
};

// Reads chunks from any chunk streams until one message is complete and returns it.
// The returned Body views the chunk stream's PayloadBuffer (the returned packet holds no
// buffer of its own) and stays valid until the next ReadChunk call. Every byte read is
// added to inBytes, headers included.
std::pair<AVPacket, Error> ReadChunk(ByteSource& reader, uint32_t chunkSize,
                                     ChunkStreams& inMessages, int64_t& inBytes);

// The complete chunk bytes of one message: format 0 first chunk, format 3 after.
std::vector<uint8_t> CreateChunk(uint32_t chunkSize, const AVPacket& pkt);
// CreateChunk, then one write of all of it.
Error WriteChunk(ByteSink& writer, uint32_t chunkSize, const AVPacket& pkt);

// Basic header of 1, 2 or 3 bytes.
std::vector<uint8_t> createChunkBasicHeader(uint8_t format, int64_t chunkID);
// Message header for the format (11, 7, 3 or 0 bytes) and the 4-byte extended timestamp
// when the timestamp does not fit in 24 bits (empty otherwise, and for format 3).
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> createChunkMessageHeader(uint8_t format,
                                                                               const AVPacket& pkt);

}  // namespace pacelens::rtmp
