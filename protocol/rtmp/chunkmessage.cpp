#include "protocol/rtmp/chunkmessage.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "utils/bytes.h"
#include "utils/format.h"

namespace pacelens::rtmp {

namespace {

// Message header size by chunk format.
constexpr uint8_t kMessageHeaderSize[4] = {11, 7, 3, 0};
constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;

// Reads all of buf, counting every byte that arrives (also when the read then fails).
Error readCounted(ByteSource& reader, std::span<uint8_t> buf, int64_t& inBytes) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = reader.Read(buf.subspan(got));
    got += r.n;
    inBytes += static_cast<int64_t>(r.n);
    if (got >= buf.size()) return {};
    if (r.err) {
      if (isEOF(r.err)) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return r.err;
    }
    if (r.n == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
  }
  return {};
}

}  // namespace

AVPacket& ChunkStreams::at(int64_t chunkID) {
  const bool oneByte = chunkID >= 0 && chunkID < int64_t(std::size(oneByte_));
  if (oneByte && oneByte_[chunkID] != nullptr) return *oneByte_[chunkID];
  auto [it, fresh] = streams.try_emplace(chunkID);
  if (fresh) it->second.ChunkID = chunkID;
  if (oneByte) oneByte_[chunkID] = &it->second;
  return it->second;
}

// Chunk layout:
//
//   basic header     fmt(2 bits) | csid(6 bits) [csid-64 low] [csid-64 high]
//   message header   fmt 0: timestamp(3) length(3) type(1) stream id(4, little-endian)
//                    fmt 1: delta(3) length(3) type(1)    fmt 2: delta(3)    fmt 3: -
//   extended ts      4 bytes when the 3-byte field in force is FF FF FF
//   payload          min(chunk size, what the message still lacks)
std::pair<AVPacket, Error> ReadChunk(ByteSource& reader, uint32_t chunkSize,
                                     ChunkStreams& inMessages, int64_t& inBytes) {
  // A chunk size of 0 would never make progress on a non-empty message.
  if (chunkSize == 0)
    return {AVPacket(), Error(ErrorKind::kProtocol, "RTMP chunk size 0 is invalid")};
  uint8_t header[18];  // basic header (3) + message header (11) + extended timestamp (4)
  while (true) {
    if (Error err = readCounted(reader, {header, 1}, inBytes)) return {AVPacket(), err};
    const uint8_t format = header[0] >> 6;
    int64_t chunkID = header[0] & 0x3F;
    if (chunkID == 0) {
      if (Error err = readCounted(reader, {header + 1, 1}, inBytes)) return {AVPacket(), err};
      chunkID = int64_t(header[1]) + 64;
    } else if (chunkID == 1) {
      if (Error err = readCounted(reader, {header + 1, 2}, inBytes)) return {AVPacket(), err};
      chunkID = int64_t(header[2]) * 256 + header[1] + 64;
    }
    uint8_t* mh = header + 3;
    const size_t headerSize = kMessageHeaderSize[format];
    if (headerSize > 0) {
      if (Error err = readCounted(reader, {mh, headerSize}, inBytes)) return {AVPacket(), err};
    }

    AVPacket& cs = inMessages.at(chunkID);
    uint32_t timestampField = cs.TimestampDelta;
    uint32_t length = cs.Length;
    uint8_t typeID = cs.TypeID;
    uint32_t streamID = cs.StreamID;
    if (headerSize >= 3) timestampField = be::Uint24(mh);
    if (headerSize >= 7) {
      length = be::Uint24(mh + 3);
      typeID = mh[6];
    }
    if (headerSize == 11) streamID = le::Uint32(mh + 7);
    if (typeID > 22)
      return {AVPacket(), Errorf(ErrorKind::kProtocol, "Wrong RTMP TypeID=%d", typeID)};

    uint32_t step = timestampField;
    if (timestampField == kExtendedTimestamp) {
      if (Error err = readCounted(reader, {header + 14, 4}, inBytes)) return {AVPacket(), err};
      step = be::Uint32(header + 14);
    }
    if (length < cs.ReadBytes) {
      return {AVPacket(),
              Errorf(ErrorKind::kProtocol,
                     "RTMP chunk stream %d: message length %d is below the %d bytes already "
                     "received",
                     chunkID, length, cs.ReadBytes)};
    }
    if (cs.Capabilities < length) {
      const uint64_t capacity = uint64_t(length) * 2;
      const uint64_t total = inMessages.bufferBytes - cs.Capabilities + capacity;
      if (total > inMessages.bufferLimit) {
        return {AVPacket(),
                Errorf(ErrorKind::kProtocol,
                       "RTMP message of %d bytes on chunk stream %d exceeds the reassembly "
                       "memory limit of %d bytes",
                       length, chunkID, inMessages.bufferLimit)};
      }
      cs.PayloadBuffer = std::vector<uint8_t>();  // free the old buffer before taking the new
      cs.PayloadBuffer.resize(capacity);
      inMessages.bufferBytes = total;
      cs.Capabilities = static_cast<uint32_t>(capacity);
    }

    const uint32_t n = std::min(length - cs.ReadBytes, chunkSize);
    if (n > 0) {
      if (Error err = readCounted(reader, {cs.PayloadBuffer.data() + cs.ReadBytes, n}, inBytes)) {
        return {AVPacket(), err};
      }
    }

    cs.TimestampDelta = timestampField;
    cs.Length = length;
    cs.TypeID = typeID;
    cs.StreamID = streamID;
    // Only the chunk that opens a message moves the timestamp; continuation chunks may
    // repeat the extended timestamp but do not add it again.
    if (cs.ReadBytes == 0) cs.Timestamp = format == 0 ? step : cs.Timestamp + step;
    cs.ReadBytes += n;
    if (cs.ReadBytes != length) continue;

    cs.ReadBytes = 0;
    cs.Body = std::span<const uint8_t>(cs.PayloadBuffer.data(), length);
    AVPacket msg;
    msg.ChunkID = cs.ChunkID;
    msg.Timestamp = cs.Timestamp;
    msg.TimestampDelta = cs.TimestampDelta;
    msg.Length = cs.Length;
    msg.TypeID = cs.TypeID;
    msg.StreamID = cs.StreamID;
    msg.Capabilities = cs.Capabilities;
    msg.Body = cs.Body;  // a view of the chunk stream's buffer, no copy
    // Error(), not {}: a braced {} picks the pair's copying constructor.
    return {std::move(msg), Error()};
  }
}

std::vector<uint8_t> createChunkBasicHeader(uint8_t format, int64_t chunkID) {
  const uint8_t f = static_cast<uint8_t>(format << 6);
  if (chunkID < 64) return {static_cast<uint8_t>(f | chunkID)};
  if (chunkID < 319) return {f, static_cast<uint8_t>(chunkID - 64)};
  return {static_cast<uint8_t>(f | 1), static_cast<uint8_t>((chunkID - 64) & 0xFF),
          static_cast<uint8_t>((chunkID - 64) >> 8)};
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> createChunkMessageHeader(
    uint8_t format, const AVPacket& pkt) {
  std::vector<uint8_t> header;
  std::vector<uint8_t> extended;
  if (format > 2) return {header, extended};
  header.resize(kMessageHeaderSize[format]);
  const bool wide = pkt.Timestamp >= kExtendedTimestamp;
  be::PutUint24(header.data(), wide ? kExtendedTimestamp : pkt.Timestamp);
  if (format <= 1) {
    be::PutUint24(header.data() + 3, pkt.Length);
    header[6] = pkt.TypeID;
  }
  if (format == 0) {
    le::PutUint32(header.data() + 7, pkt.StreamID);
  }
  if (wide) {
    extended.resize(4);
    be::PutUint32(extended.data(), pkt.Timestamp);
  }
  return {header, extended};
}

std::vector<uint8_t> CreateChunk(uint32_t chunkSize, const AVPacket& pkt) {
  if (chunkSize == 0) chunkSize = 128;  // never 0 by contract; do not loop forever on it
  const size_t length = pkt.Length;
  std::vector<uint8_t> out;
  out.reserve(length + (length / chunkSize) * 5 + 18);
  const std::vector<uint8_t> first = createChunkBasicHeader(0, pkt.ChunkID);
  const std::vector<uint8_t> next = createChunkBasicHeader(3, pkt.ChunkID);
  const auto [header, extended] = createChunkMessageHeader(0, pkt);
  // Body shorter than Length is a caller error; never read past it.
  const size_t available = std::min(length, pkt.Body.size());
  size_t d = 0;
  bool opening = true;
  do {
    if (opening) {
      out.insert(out.end(), first.begin(), first.end());
      out.insert(out.end(), header.begin(), header.end());
    } else {
      out.insert(out.end(), next.begin(), next.end());
    }
    out.insert(out.end(), extended.begin(), extended.end());
    const size_t n = std::min<size_t>(chunkSize, available - d);
    out.insert(out.end(), pkt.Body.begin() + static_cast<std::ptrdiff_t>(d),
               pkt.Body.begin() + static_cast<std::ptrdiff_t>(d + n));
    d += n;
    opening = false;
  } while (d < available);
  return out;
}

Error WriteChunk(ByteSink& writer, uint32_t chunkSize, const AVPacket& pkt) {
  const std::vector<uint8_t> bytes = CreateChunk(chunkSize, pkt);
  return writer.Write(bytes).err;
}

}  // namespace pacelens::rtmp
