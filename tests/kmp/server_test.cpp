/*
 * Feeds ServerSession a client's bytes from memory: an opening block, then one text frame whose
 * type and URL form the request. ReadRequest goes first and consumes both parts, after which
 * digestOk, requestUrl, requestType and opening describe what arrived. ReadFrame then continues on
 * the same input, while Write passes bytes to the writer. Truncated input comes back as an error,
 * but a digest that does not match only leaves digestOk false.
 */
#include "protocol/kmp/server.h"

#include <gtest/gtest.h>

#include "tests/support/split_reader.h"

namespace pacelens::kmp {
namespace {

using Bytes = std::vector<uint8_t>;

// The first argument is taken by value, so shared blocks such as good can be extended in several
// cases without changing.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes request(uint8_t type, std::string_view url) {
  Bytes out;
  AppendTextFrame(out, type, url);
  return out;
}

TEST(ServerSession, ChecksTheDigestOverTheRequestPath) {
  const std::string url = "kmp://127.0.0.1:6935/live/a%20b?sign=1";
  const Bytes good = OpeningBlock("kmp01", 1700000000123, "/live/a b");
  Bytes badMagic = good;
  badMagic[3] = '?';
  struct Case {
    Bytes in;
    std::string prefix;
    bool digestOk;
  } cases[] = {
      {concat(good, request(kFramePlay, url)), "kmp01", true},
      {concat(good, request(kFramePlay, url)), "other", false},
      {concat(OpeningBlock("kmp01", 1700000000123, "/live/a%20b"), request(kFramePlay, url)),
       "kmp01", false},  // the digest covers the decoded path
      {concat(badMagic, request(kFramePlay, url)), "kmp01", false},
      {concat(good, request(kFramePublish, url)), "kmp01", true},
  };
  for (const Case& c : cases) {
    // Each input is read with steps of 1 byte, 7 bytes and its whole length, since the result must
    // not depend on where reads are cut.
    for (size_t step : {size_t(1), size_t(7), c.in.size()}) {
      test::SplitReader in(c.in, step);
      MemoryWriter out;
      ServerSession s(in, out, c.prefix);
      ASSERT_FALSE(s.ReadRequest());
      EXPECT_EQ(s.digestOk(), c.digestOk) << c.prefix << " step " << step;
      EXPECT_EQ(s.requestUrl(), url);
      // The block is kept exactly as received, so in the bad magic case it still holds the altered
      // byte.
      EXPECT_EQ(s.opening(), Bytes(c.in.begin(), c.in.begin() + kOpeningBlockSize));
    }
  }
}

TEST(ServerSession, ReportsWhatCouldNotBeRead) {
  const Bytes block = OpeningBlock("kmp01", 1, "/live/s");
  const Bytes req = request(kFramePlay, "kmp://h/live/s");
  struct Case {
    Bytes in;
    std::string err;
  } cases[] = {
      {{}, "opening block: EOF"},
      {Bytes(block.begin(), block.begin() + 20), "opening block: unexpected EOF"},
      {block, "request: EOF"},
      {concat(block, Bytes(req.begin(), req.end() - 2)), "request: unexpected EOF"},
  };
  // Input that stops on a boundary between parts gives EOF, while input that stops inside a part
  // gives unexpected EOF. The prefix names the part being read.
  for (const Case& c : cases) {
    MemoryReader in(c.in);
    MemoryWriter out;
    ServerSession s(in, out, "kmp01");
    EXPECT_EQ(s.ReadRequest().text(), c.err);
    // Holds even where the whole block arrived with the right prefix: the digest covers the path,
    // which is known only once the request is complete.
    EXPECT_FALSE(s.digestOk());
  }
}

TEST(ServerSession, WritesFramesAndReadsTheClients) {
  Bytes frames;
  AppendFrame(frames, kFrameAck);
  AppendTextFrame(frames, kFrameError, "no");
  // A frame is an 11-byte header, the payload and a 4-byte big-endian trailer counting header plus
  // payload: 11 for the empty ack, 11 + 2 = 13 for "no". The header's 2 is the payload length.
  EXPECT_EQ(frames, (Bytes{kFrameAck, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0, 0, 11, kFrameError,
                           0,         0, 2, 0, 0, 0, 0, 0, 0, 0, 'n', 'o', 0, 0, 0,  13}));

  Bytes in = concat(OpeningBlock("kmp01", 1, "/a/b"), request(kFramePlay, "kmp://h/a/b"));
  AppendFrame(in, kFrameKeepAlive);
  AppendFrame(in, kFrameClose);
  MemoryReader r(in);
  MemoryWriter out;
  ServerSession s(r, out, "kmp01");
  ASSERT_FALSE(s.ReadRequest());
  EXPECT_EQ(s.requestType(), kFramePlay);
  ASSERT_FALSE(s.Write(frames));
  EXPECT_EQ(out.data(), frames);
  EXPECT_EQ(s.ReadFrame().first.type, kFrameKeepAlive);
  EXPECT_EQ(s.ReadFrame().first.type, kFrameClose);
  // The close frame is returned like the others; the EOF comes from the input running out on a
  // frame boundary.
  EXPECT_EQ(s.ReadFrame().second.text(), "EOF");
}

}  // namespace
}  // namespace pacelens::kmp
