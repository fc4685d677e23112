#include "protocol/rtmp/chunkmessage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/rtmp/chunk_bytes.h"
#include "tests/support/split_reader.h"

namespace pacelens::rtmp {
namespace {

using namespace testbytes;

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

struct Got {
  int64_t cs;
  uint8_t type;
  uint32_t ts;
  uint32_t sid;
  Bytes body;
  bool operator==(const Got&) const = default;
};

// Reads every message of the stream, the reader handing out at most `step` bytes a call.
std::pair<std::vector<Got>, Error> readAll(const Bytes& wire, uint32_t chunkSize, size_t step) {
  test::SplitReader reader(wire, step);
  ChunkStreams streams;
  int64_t inBytes = 0;
  std::vector<Got> got;
  while (true) {
    auto [msg, err] = ReadChunk(reader, chunkSize, streams, inBytes);
    if (err) {
      if (isEOF(err) && inBytes != static_cast<int64_t>(wire.size())) {
        return {got, Error("byte count off")};
      }
      return {got, err};
    }
    got.push_back({msg.ChunkID, msg.TypeID, msg.Timestamp, msg.StreamID,
                   Bytes(msg.Body.begin(), msg.Body.end())});
  }
}

TEST(ChunkBasicHeader, WrittenInOneTwoOrThreeBytes) {
  EXPECT_EQ(createChunkBasicHeader(0, 3), Bytes({0x03}));
  EXPECT_EQ(createChunkBasicHeader(0, 63), Bytes({0x3F}));
  EXPECT_EQ(createChunkBasicHeader(1, 64), Bytes({0x40, 0x00}));
  EXPECT_EQ(createChunkBasicHeader(0, 318), Bytes({0x00, 0xFE}));
  EXPECT_EQ(createChunkBasicHeader(0, 319), Bytes({0x01, 0xFF, 0x00}));
  EXPECT_EQ(createChunkBasicHeader(3, 592), Bytes({0xC1, 0x10, 0x02}));
}

TEST(ReadChunk, BasicHeaderForms) {
  // Format-0 header: timestamp 5, length 1, type 8, stream id 1; then one payload byte.
  const Bytes rest = {0, 0, 5, 0, 0, 1, 8, 1, 0, 0, 0, 0xAA};
  struct Case {
    Bytes basic;
    int64_t cs;
  } cases[] = {
      {{0x03}, 3},
      {{0x00, 0x00}, 64},
      {{0x00, 0xFF}, 319},
      {{0x01, 0x10, 0x02}, 592},
      {{0x01, 0xFF, 0xFF}, 65599},
  };
  for (const Case& c : cases) {
    auto [got, err] = readAll(c.basic + rest, 128, 1000);
    EXPECT_TRUE(isEOF(err)) << err.text();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Got{c.cs, 8, 5, 1, {0xAA}}));
  }
  // Format 1 on a chunk stream never seen: the message starts from timestamp 0.
  auto [fmt1, err1] = readAll({0x40, 0x00, 0, 0, 40, 0, 0, 1, 9, 0xBB}, 128, 1000);
  ASSERT_EQ(fmt1.size(), 1u);
  EXPECT_EQ(fmt1[0], (Got{64, 9, 40, 0, {0xBB}}));
  // Format 3 on a fresh chunk stream is an empty message.
  auto [fmt3, err3] = readAll({0xC1, 0x10, 0x02}, 128, 1000);
  ASSERT_EQ(fmt3.size(), 1u);
  EXPECT_EQ(fmt3[0], (Got{592, 0, 0, 0, {}}));
}

TEST(CreateChunk, SplitsAtTheChunkSize) {
  const Bytes body = pattern(300);
  const Bytes wire = CreateChunk(128, packet(3, 20, 0, 1, body));
  ASSERT_EQ(wire.size(), 314u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12),
            Bytes({0x03, 0, 0, 0, 0x00, 0x01, 0x2C, 20, 1, 0, 0, 0}));
  EXPECT_EQ(wire[12 + 128], 0xC3);
  EXPECT_EQ(wire[12 + 128 + 1 + 128], 0xC3);
  Bytes payload(wire.begin() + 12, wire.begin() + 140);
  payload.insert(payload.end(), wire.begin() + 141, wire.begin() + 269);
  payload.insert(payload.end(), wire.begin() + 270, wire.end());
  EXPECT_EQ(payload, body);
}

TEST(CreateChunk, ExtendedTimestampInEveryChunk) {
  const Bytes body = pattern(200);
  const Bytes wire = CreateChunk(128, packet(4, 9, 0x01000000, 0, body));
  // 12-byte header + 4 extended + 128, then 1 + 4 + 72.
  ASSERT_EQ(wire.size(), 12u + 4 + 128 + 1 + 4 + 72);
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 4), Bytes({0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 16), Bytes({0x01, 0, 0, 0}));
  EXPECT_EQ(Bytes(wire.begin() + 145, wire.begin() + 149), Bytes({0x01, 0, 0, 0}));
  auto [got, err] = readAll(wire, 128, 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Got{4, 9, 0x01000000, 0, body}));
}

// One stream with the awkward cases together, read at every split of the input.
TEST(ReadChunk, SameMessagesWhateverTheReadSizes) {
  Bytes wire;
  std::vector<Got> want;
  // 300 bytes on chunk stream 4, interrupted after its first chunk by a whole message
  // on chunk stream 5: the short one completes first.
  const Bytes big = pattern(300, 3);
  const Bytes first = CreateChunk(128, packet(4, 9, 1000, 1, big));
  wire.insert(wire.end(), first.begin(), first.begin() + 140);
  wire = wire + CreateChunk(128, packet(5, 8, 1010, 1, pattern(20, 9)));
  wire.insert(wire.end(), first.begin() + 140, first.end());
  want.push_back({5, 8, 1010, 1, pattern(20, 9)});
  want.push_back({4, 9, 1000, 1, big});
  // A format-3 chunk opening the next message repeats the step: 1000 + 1000.
  wire = wire + Bytes{0xC4} + Bytes(big.begin(), big.begin() + 128) + Bytes{0xC4} +
         Bytes(big.begin() + 128, big.begin() + 256) + Bytes{0xC4} +
         Bytes(big.begin() + 256, big.end());
  want.push_back({4, 9, 2000, 1, big});
  // Format 2: delta 40, same length and type.
  wire = wire + Bytes{0x84, 0, 0, 40} + Bytes(big.begin(), big.begin() + 128) + Bytes{0xC4} +
         Bytes(big.begin() + 128, big.begin() + 256) + Bytes{0xC4} +
         Bytes(big.begin() + 256, big.end());
  want.push_back({4, 9, 2040, 1, big});
  // Format 0 with the extended timestamp 256; its continuation chunk carries it again.
  const Bytes ext = pattern(130, 5);
  wire = wire + Bytes{0x06, 0xFF, 0xFF, 0xFF, 0, 0, 130, 18, 1, 0, 0, 0, 0, 0, 1, 0} +
         Bytes(ext.begin(), ext.begin() + 128) + Bytes{0xC6, 0, 0, 1, 0} +
         Bytes(ext.begin() + 128, ext.end());
  want.push_back({6, 18, 256, 1, ext});
  // Zero length: complete at once with an empty body.
  wire = wire + Bytes{0x47, 0, 0, 1, 0, 0, 0, 20};
  want.push_back({7, 20, 1, 0, {}});

  for (size_t step = 1; step <= wire.size(); ++step) {
    auto [got, err] = readAll(wire, 128, step);
    ASSERT_TRUE(isEOF(err)) << "step " << step << ": " << err.text();
    ASSERT_EQ(got, want) << "step " << step;
  }
}

TEST(ReadChunk, BodyViewsTheReusedBuffer) {
  const Bytes wire = CreateChunk(4096, packet(6, 9, 0, 1, pattern(1000))) +
                     CreateChunk(4096, packet(6, 9, 40, 1, pattern(900)));
  MemoryReader reader(wire);
  ChunkStreams streams;
  int64_t inBytes = 0;
  auto [m1, e1] = ReadChunk(reader, 4096, streams, inBytes);
  ASSERT_FALSE(e1);
  const uint8_t* buffer = streams.streams.at(6).PayloadBuffer.data();
  EXPECT_EQ(m1.Body.data(), buffer);
  EXPECT_TRUE(m1.PayloadBuffer.empty());
  EXPECT_EQ(streams.streams.at(6).Capabilities, 2000u);
  EXPECT_EQ(streams.bufferBytes, 2000u);
  auto [m2, e2] = ReadChunk(reader, 4096, streams, inBytes);
  ASSERT_FALSE(e2);
  EXPECT_EQ(m2.Body.data(), buffer);  // no allocation for a message that fits
  EXPECT_EQ(m2.Body.size(), 900u);
  EXPECT_EQ(inBytes, static_cast<int64_t>(wire.size()));
}

TEST(ReadChunk, Errors) {
  struct Case {
    const char* name;
    Bytes wire;
    uint32_t chunkSize;
    std::string error;
  } cases[] = {
      {"nothing", {}, 128, "EOF"},
      {"cut in basic header", {0x01, 0x10}, 128, "unexpected EOF"},
      {"cut in message header", {0x03, 0, 0, 0, 0, 0}, 128, "unexpected EOF"},
      {"cut in payload", {0x03, 0, 0, 0, 0, 0, 4, 8, 0, 0, 0, 0, 1, 2}, 128, "unexpected EOF"},
      {"ends between chunks", {0x03, 0, 0, 0, 0, 0, 4, 8, 0, 0, 0, 0, 1, 2}, 2, "EOF"},
      {"type 23", {0x03, 0, 0, 0, 0, 0, 4, 23, 0, 0, 0, 0}, 128, "Wrong RTMP TypeID=23"},
      {"chunk size 0", {0x03, 0, 0, 0, 0, 0, 4, 8, 0, 0, 0, 0}, 0, "RTMP chunk size 0 is invalid"},
      // 4 of 6 bytes received, then a format-1 header announces 3.
      {"length below received",
       {0x03, 0, 0, 0, 0, 0, 6, 8, 0, 0, 0, 0, 1, 2, 3, 4, 0x43, 0, 0, 0, 0, 0, 3, 8},
       4,
       "RTMP chunk stream 3: message length 3 is below the 4 bytes already received"},
  };
  for (const Case& c : cases) {
    auto [got, err] = readAll(c.wire, c.chunkSize, 1000);
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
  }
}

TEST(ReadChunk, ReassemblyMemoryIsBounded) {
  // Each 16 MiB announcement takes a 32 MiB buffer: three fit, the fourth does not.
  Bytes wire;
  for (uint8_t cs = 3; cs < 7; ++cs)
    wire = wire + Bytes{cs, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0, 0};
  MemoryReader reader(wire);
  ChunkStreams streams;
  int64_t inBytes = 0;
  Error err;
  int messages = 0;
  while (!err) {
    auto [msg, e] = ReadChunk(reader, 1, streams, inBytes);
    err = e;
    ++messages;
  }
  EXPECT_EQ(err.text(),
            "RTMP message of 16777215 bytes on chunk stream 6 exceeds the reassembly memory "
            "limit of 100663296 bytes");
  EXPECT_LE(streams.bufferBytes, kMaxReassemblyBytes);
  // A buffer that grows gives its old size back to the budget.
  ChunkStreams small;
  small.bufferLimit = 2000;
  Bytes grow = CreateChunk(128, packet(3, 9, 0, 0, pattern(300))) +
               CreateChunk(128, packet(3, 9, 0, 0, pattern(700)));
  MemoryReader growReader(grow);
  ASSERT_FALSE(ReadChunk(growReader, 128, small, inBytes).second);
  ASSERT_FALSE(ReadChunk(growReader, 128, small, inBytes).second);
  EXPECT_EQ(small.bufferBytes, 1400u);
}

}  // namespace
}  // namespace pacelens::rtmp
