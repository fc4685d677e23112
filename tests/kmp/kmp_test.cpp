/*
 * Drives a Kmp session over an in-memory duplex, with the test playing the server. Fixture swaps
 * the session's dial function for one that hands over a RecordingConn, so connect runs its real
 * path without a network. Server replies are queued before connect is called, because connect
 * reads the first reply before it returns. The recorder logs writes and closes in order, and the
 * tests compare those bytes with frames that carry an 11-byte header and a 4-byte trailer, 15
 * bytes on top of the body. Other tests check the opening block and the digest prefix setting
 * directly.
 */
#include "protocol/kmp/kmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "protocol/flv/flv.h"
#include "tests/support/duplex.h"

namespace pacelens::kmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The session's end of an in-memory duplex, logging writes and the close in order.
class RecordingConn final : public Conn {
 public:
  explicit RecordingConn(std::shared_ptr<test::DuplexConn> end) : end_(std::move(end)) {}
  IoResult Read(std::span<uint8_t> buf) override { return end_->Read(buf); }
  IoResult Write(std::span<const uint8_t> buf) override {
    {
      // The lock covers only the log and the flag. It is released before the duplex is written, so
      // a write that waits there cannot hold up Close or the accessors called from another thread.
      std::lock_guard lk(mu_);
      // A write after Close fails with zero bytes and leaves no entry, so the log shows just the
      // writes made while the connection was open.
      if (closed_) return {0, Error("closed")};
      events_.push_back("write " + std::to_string(buf.size()));
      // The bytes are logged before they are passed on, so once the server end has received them,
      // writes() already contains them. The publish test depends on this order.
      writes_.emplace_back(buf.begin(), buf.end());
    }
    return end_->Write(buf);
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      // Every call is logged, repeated ones too, which lets a test notice a session that closes
      // its connection twice.
      events_.push_back("close");
    }
    end_->Close();
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Bytes> writes() {
    // Returns a copy made under the lock, since the session's own threads may still be appending.
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::shared_ptr<test::DuplexConn> end_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> events_;
  std::vector<Bytes> writes_;
};

// Builds a complete frame with the FLV tag writer: a 3-byte body gives 11 + 3 + 4 = 18 bytes.
Bytes frame(uint8_t type, Bytes data, uint32_t ts = 0) {
  AVPacket pkt;
  pkt.TypeID = type;
  pkt.Timestamp = ts;
  pkt.Length = uint32_t(data.size());
  pkt.Body = data;
  return flv::CreateTag(pkt);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A session wired to an in-memory server end, with the keep-alive rules sped up.
struct Fixture {
  std::shared_ptr<test::DuplexConn> server;
  // Null until connect dials, which is also how a test sees that nothing was dialled. Use it only
  // while the session still holds the connection.
  RecordingConn* client = nullptr;  // owned by the session
  std::unique_ptr<Kmp> session;
  std::string dialHost, dialPort;

  explicit Fixture(int64_t keepAlive = 10) {
    auto [c, s] = test::DuplexConn::Pair();
    server = s;
    BaseClient base = NewBaseClient("kmp");
    session = std::make_unique<Kmp>(base, std::make_shared<DataQueue>(2048),
                                    std::make_shared<DoneSignal>(), keepAlive);
    // The lambda keeps a pointer to this fixture, so a Fixture must not be moved or copied. It
    // also holds its own reference to the client end, which keeps that end alive after the
    // constructor returns.
    session->dial = [this, c = c](const std::string& host, const std::string& port,
                                  std::chrono::steady_clock::time_point,
                                  std::unique_ptr<Conn>& conn) {
      dialHost = host;
      dialPort = port;
      auto rec = std::make_unique<RecordingConn>(c);
      client = rec.get();
      conn = std::move(rec);
      return Error();
    };
  }
  // May be called before connect: the duplex holds the bytes until the session reads them.
  void serve(const Bytes& bytes) { ASSERT_FALSE(server->Write(bytes).err); }
  // Everything the session wrote after the opening block and the request.
  Bytes afterRequest(size_t requestSize) {
    Bytes all;
    for (const Bytes& w : client->writes()) all.insert(all.end(), w.begin(), w.end());
    // requestSize is the whole request frame, URL length plus 15. For the 42-byte kUrl this skips
    // 46 + 57 = 103 bytes. At least that much must have been written, or the start iterator would
    // lie past the end.
    return Bytes(all.begin() + std::ptrdiff_t(kOpeningBlockSize + requestSize), all.end());
  }
};

constexpr char kUrl[] = "kmp://127.0.0.1:7000/live/stream?token=abc";

TEST(KmpOpeningBlock, IsByteExact) {
  // MD5("kmp01" "1700000000123" "-" "/live/stream"), 1700000000123 = 0x18BCFE5687B.
  const Bytes want = {'K',  'M',  'P',  '!',  0x00, 0x01, 0x00,
                      0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x7B};
  Bytes block = OpeningBlock("kmp01", 1700000000123, "/live/stream");
  ASSERT_EQ(block.size(), kOpeningBlockSize);
  // Four letters and two fixed bytes come first, then the time as 8 big-endian bytes, hence the
  // two zeros before 01 8B. The 32 hex digits of the MD5 follow, for 46 bytes in all.
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 14), want);
  EXPECT_EQ(std::string(block.begin() + 14, block.end()), "2913d337520b930ad3d48dfa92fb9128");
}

TEST(KmpConnect, WritesOpeningBlockThenRequestFrame) {
  Fixture f;
  // Must be set before connect, which puts this time into the opening block and its digest.
  f.session->CreateTime = 1700000000123;
  f.serve(frame(kFrameAck, {}));
  const std::string url = "kmp://127.0.0.1:7000/live/my%20stream?token=abc#frag";
  ASSERT_FALSE(f.session->connect(url, false));
  auto writes = f.client->writes();
  ASSERT_GE(writes.size(), 2u);
  // The digest covers the decoded path only: no host, no query.
  EXPECT_EQ(writes[0], OpeningBlock("kmp01", 1700000000123, "/live/my stream"));
  // The request carries the URL exactly as given, with its escape, query and fragment. Length and
  // trailer are written here as single low bytes, which works while the URL is under 245 bytes:
  // this one has 52, so the trailer is 63.
  Bytes request = {kFramePlay, 0, 0, uint8_t(url.size()), 0, 0, 0, 0, 0, 0, 0};
  request.insert(request.end(), url.begin(), url.end());
  request.insert(request.end(), {0, 0, 0, uint8_t(url.size() + 11)});
  EXPECT_EQ(writes[1], request);
  EXPECT_EQ(f.dialHost, "127.0.0.1");
  EXPECT_EQ(f.dialPort, "7000");
  EXPECT_TRUE(f.session->isClient);
}

TEST(KmpConnect, DigestUsesConfiguredPrefixAndEmptyPath) {
  Fixture f;
  f.session->digestPrefix = "zz9zz";
  f.serve(frame(kFrameAck, {}));
  ASSERT_FALSE(f.session->connect("kmp://host:1", false));
  EXPECT_EQ(f.client->writes()[0], OpeningBlock("zz9zz", f.session->CreateTime, ""));
  // Shows that the prefix really enters the digest; otherwise the comparison above would pass with
  // the setting ignored.
  EXPECT_NE(OpeningBlock("zz9zz", 1, ""), OpeningBlock("kmp01", 1, ""));
}

TEST(KmpConnect, RefusesOtherSchemesAndBadUrls) {
  struct Case {
    const char* url;
    const char* error;  // prefix of the error text
  } cases[] = {
      {"kmps://127.0.0.1/live/s", "only KMP protocol is supported"},
      {"rtmp://127.0.0.1/live/s", "only KMP protocol is supported"},
      {"/live/s", "only KMP protocol is supported"},
      {"kmp://[::1/live", "parse \"kmp://[::1/live\": "},
  };
  for (const Case& c : cases) {
    Fixture f;
    Error err = f.session->connect(c.url, false);
    EXPECT_THAT(err.text(), ::testing::StartsWith(c.error)) << c.url;
    EXPECT_EQ(f.client, nullptr) << "dialled for " << c.url;
  }
}

// A colon with no port after it counts as no port, the scheme matches in either case, and an IPv6
// host is dialled without its brackets.
TEST(KmpConnect, DialsPort6935ByDefault) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"kmp://example.com/live/s", "example.com", "6935"},
      {"kmp://example.com:/live/s", "example.com", "6935"},
      {"KMP://10.1.2.3:7001/live/s", "10.1.2.3", "7001"},
      {"kmp://[::1]:7002/live/s", "::1", "7002"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.serve(frame(kFrameAck, {}));
    ASSERT_FALSE(f.session->connect(c.url, false)) << c.url;
    EXPECT_EQ(f.dialHost, c.host);
    EXPECT_EQ(f.dialPort, c.port);
  }
}

TEST(KmpConnect, WrapsDialError) {
  Fixture f;
  f.session->dial = [](const std::string&, const std::string&,
                       std::chrono::steady_clock::time_point,
                       std::unique_ptr<Conn>&) { return Error("no such host"); };
  EXPECT_EQ(f.session->connect("kmp://nowhere/live/s", false).text(),
            "Kmp kcp error connecting:no such host");
}

TEST(KmpConnect, DropsFirstReplyWhateverItsType) {
  for (uint8_t type :
       {kFrameAck, kFrameKeepAlive, uint8_t(7), uint8_t(8), uint8_t(9), uint8_t(18)}) {
    Fixture f;
    f.serve(frame(type, {0xAF, 0x01, 0x02}, 5));
    // The second frame differs in timestamp, 77 against 5, so the first delivered packet tells
    // whether connect consumed the reply or left it for ReadMessage.
    f.serve(frame(8, {0xAF, 0x01, 0x77}, 77));
    ASSERT_FALSE(f.session->connect(kUrl, false)) << int(type);
    AVPacket pkt;
    ASSERT_FALSE(f.session->ReadMessage(pkt));
    EXPECT_EQ(pkt.Timestamp, 77u) << "first reply of type " << int(type) << " was delivered";
    EXPECT_EQ(pkt.TypeID, 8);
    EXPECT_EQ(pkt.ChunkID, 6);
    EXPECT_EQ(pkt.StreamID, 1u);
    EXPECT_EQ(Bytes(pkt.Body.begin(), pkt.Body.end()), Bytes({0xAF, 0x01, 0x77}));
  }
}

TEST(KmpConnect, FailsOnClosingOrErrorReply) {
  struct Case {
    Bytes reply;
    std::string error;
  } cases[] = {
      {frame(kFrameClose, {}), "EOF"},
      {frame(kFrameError, text("stream not found")), "stream not found"},
      {frame(kFrameError, {}), ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.serve(c.reply);
    Error err = f.session->connect(kUrl, false);
    // Checked apart from the text, because an error frame without a body must make connect fail
    // too.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(KmpReadMessage, HandlesControlFramesWhileReading) {
  // The last two rows are broken frames. One has a 1-byte body but a trailer of 16 where 11 + 1 =
  // 12 is due; the other stops after 6 of the 11 header bytes.
  struct Case {
    Bytes frame;
    std::string error;
  } cases[] = {
      {frame(kFrameClose, {}), "EOF"},
      {frame(kFrameError, text("publisher gone")), "publisher gone"},
      {{9, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x17, 0, 0, 0, 16}, "check flv previousTagSize error"},
      {{9, 0, 0, 9, 0, 0}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.serve(frame(kFrameAck, {}));
    f.serve(frame(9, {0x17, 0x01}, 40));
    f.serve(c.frame);
    ASSERT_FALSE(f.session->connect(kUrl, false));
    AVPacket pkt;
    ASSERT_FALSE(f.session->ReadMessage(pkt));
    EXPECT_EQ(pkt.TypeID, 9);
    EXPECT_EQ(pkt.ChunkID, 7);
    // The cut-off header becomes an error only when the stream ends; with the write side open, the
    // read would keep waiting for the other 5 bytes.
    if (c.error == "unexpected EOF") f.server->CloseWrite();
    Error err = f.session->ReadMessage(pkt);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

TEST(KmpReadMessage, CountsAndSkipsOtherTypes) {
  Fixture f;
  f.serve(frame(kFrameAck, {}));
  f.serve(frame(7, Bytes(10, 0x55)));
  f.serve(frame(kFrameAck, text("x")));
  f.serve(frame(18, text("meta"), 3));
  ASSERT_FALSE(f.session->connect(kUrl, false));
  // Cleared after connect, whose reply may have set it, so a positive value at the end has to come
  // from the frames ReadMessage handled.
  f.session->keepAliveTime = 0;
  AVPacket pkt;
  ASSERT_FALSE(f.session->ReadMessage(pkt));
  EXPECT_EQ(pkt.TypeID, 18);
  EXPECT_EQ(pkt.ChunkID, 5);
  EXPECT_EQ(pkt.Timestamp, 3u);
  EXPECT_EQ(pkt.Length, 4u);
  // Every frame counts with its header and trailer: 15 + 25 + 16 + 19.
  EXPECT_EQ(f.session->InBytes, 75);
  // The opening block and the request have been written by now, yet they are not counted as
  // output.
  EXPECT_EQ(f.session->OutBytes, 0);
  EXPECT_GT(f.session->keepAliveTime.load(), 0);
}

TEST(KmpClose, WritesClosingFrameOnceBeforeClosing) {
  Fixture f;
  f.session->closePause = 100ms;
  f.serve(frame(kFrameAck, {}));
  ASSERT_FALSE(f.session->connect(kUrl, false));
  const auto start = std::chrono::steady_clock::now();
  f.session->Close();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  f.session->Close();
  const std::string url = kUrl;
  // An empty frame of type 0: eleven zero header bytes, then a trailer of 11 for the header alone.
  EXPECT_EQ(f.afterRequest(url.size() + 15), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11}));
  auto events = f.client->events();
  ASSERT_EQ(events.size(), 4u);  // opening block, request, closing frame, close
  EXPECT_EQ(events[2], "write 15");
  EXPECT_EQ(events[3], "close");
  EXPECT_TRUE(f.session->isClose);
}

TEST(KmpClose, ServingSideSendsNoClosingFrame) {
  Fixture f;
  auto [c, s] = test::DuplexConn::Pair();
  auto rec = std::make_unique<RecordingConn>(c);
  RecordingConn* conn = rec.get();
  // The connection is put in place without connect, so the session never becomes a client. The
  // recorder is read after Close, which therefore has to leave the connection object alive.
  f.session->conn = std::move(rec);
  f.session->Close();
  EXPECT_EQ(conn->events(), std::vector<std::string>{"close"});
}

TEST(KmpHandleMessage, ServingSideTakesRequests) {
  Fixture f;
  AVPacket pkt;
  pkt.TypeID = kFramePlay;
  pkt.setBody(text("kmp://h/live/a"));
  ASSERT_FALSE(f.session->handleMessage(pkt));
  EXPECT_EQ(f.session->requestURI, "kmp://h/live/a");
  EXPECT_FALSE(f.session->IsPublisher);
  EXPECT_GT(f.session->keepAliveTime.load(), 0);

  // The same session takes a second request, showing that both the URI and the publisher flag
  // follow the latest one.
  pkt.TypeID = kFramePublish;
  pkt.setBody(text("kmp://h/live/b"));
  ASSERT_FALSE(f.session->handleMessage(pkt));
  EXPECT_EQ(f.session->requestURI, "kmp://h/live/b");
  EXPECT_TRUE(f.session->IsPublisher);
}

TEST(KmpPublish, SenderWritesQueuedBytesUnchanged) {
  Fixture f;
  f.serve(frame(kFrameAck, {}));
  const std::string url = kUrl;
  ASSERT_FALSE(f.session->connect(url, true));
  EXPECT_EQ(f.client->writes()[1][0], kFramePublish);
  const Bytes a = frame(9, {0x17, 1, 2, 3}, 40), b = frame(8, {0xAF, 1}, 60);
  ASSERT_TRUE(f.session->dataChan->Push(a));
  ASSERT_TRUE(f.session->dataChan->Push(b));
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  // Another thread drains the queue, so the test waits until the server end has the opening block,
  // the request and both frames, 19 + 17 = 36 bytes, before it compares.
  ASSERT_TRUE(f.server->WaitFor(kOpeningBlockSize + url.size() + 15 + want.size(), 20s));
  EXPECT_EQ(f.afterRequest(url.size() + 15), want);
  // The server ends the session: the publishing reader sees it, and Close still says
  // goodbye.
  f.serve(frame(kFrameClose, {}));
  f.session->Close();
  // The sender counted after each write returned; Close has waited for it to end.
  EXPECT_EQ(f.session->OutBytes, int64_t(want.size()));
  auto events = f.client->events();
  EXPECT_EQ(events[events.size() - 2], "write 15");
  // Close also shuts the queue, so a producer that is still running gets false from Push.
  EXPECT_FALSE(f.session->dataChan->Push(a));
}

// The value must be five bytes, each printable ASCII, with space allowed. The accented letter
// takes two bytes in UTF-8, so that row has the right length and is refused for its bytes alone.
// The literals are split because a hex escape would otherwise swallow the letters after it.
TEST(KmpDigestPrefix, ComesFromTheEnvironment) {
  struct Case {
    const char* value;   // nullptr: unset
    const char* prefix;  // nullptr: refused
  } cases[] = {
      {nullptr, "kmp01"},
      {"abcde", "abcde"},
      {"a b!~", "a b!~"},
      {"", nullptr},
      {"abcd", nullptr},
      {"abcdef", nullptr},
      {"ab\x01"
       "cd",
       nullptr},
      {"\xc3\xa9"
       "abc",
       nullptr},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv(kDigestPrefixEnv, c.value, 1);
    } else {
      ::unsetenv(kDigestPrefixEnv);
    }
    // A marker value, to show that a refused setting leaves the caller's string untouched.
    std::string prefix = "unchanged";
    Error err = DigestPrefixFromEnv(prefix);
    if (c.prefix) {
      EXPECT_FALSE(err) << c.value;
      EXPECT_EQ(prefix, c.prefix);
    } else {
      ASSERT_TRUE(err) << c.value;
      EXPECT_EQ(err.text(),
                "PACELENS_KMP_DIGEST_PREFIX must be exactly 5 printable ASCII characters");
      EXPECT_EQ(prefix, "unchanged");
    }
  }
  ::unsetenv(kDigestPrefixEnv);
}

}  // namespace
}  // namespace pacelens::kmp
