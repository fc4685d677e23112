// The playing session over TCP against the loopback server, which answers with the
// session's own serving side and then sends what each case scripts, byte for byte.
#include <gtest/gtest.h>

#include <thread>

#include "loopback/rtmp_server.h"
#include "protocol/rtmp/rtmp.h"
#include "tests/rtmp/chunk_bytes.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tests/support/web_fixture.h"
#include "utils/format.h"

namespace pacelens::rtmp {
namespace {

using namespace std::chrono_literals;
using namespace testbytes;
using loopback::RtmpServerConn;

// A status command on message stream 1 as the server would send it. Passing "_error" as the name
// turns the same layout into the refusal of a connect.
Bytes onStatus(const char* level, const char* code, const char* desc,
               const char* name = "onStatus") {
  amf::Object info;
  info.Set("level", level);
  info.Set("code", code);
  info.Set("description", desc);
  MemoryWriter w;
  amf::Encoder enc;
  for (const amf::Value& v : std::vector<amf::Value>{name, 0.0, nullptr, info}) {
    enc.Encode(w, v, amf::kAmf0);
  }
  return message(3, 20, 0, 1, w.data());
}

// An aggregate record with its back pointer. The size is written in two bytes and the back pointer
// in one, so data may be 244 bytes at most.
Bytes record(uint8_t type, uint32_t ts, const Bytes& data) {
  Bytes r = {type,
             0,
             uint8_t(data.size() >> 8),
             uint8_t(data.size()),
             uint8_t(ts >> 16),
             uint8_t(ts >> 8),
             uint8_t(ts),
             uint8_t(ts >> 24),
             0,
             0,
             0};
  return r + data + Bytes{0, 0, 0, uint8_t(11 + data.size())};
}

// What is kept of a received message. Bodies are compared by size, which is enough to tell the
// messages of one script apart; the defaulted == lets whole vectors be compared.
struct Got {
  uint8_t type;
  uint32_t ts;
  size_t size;
  bool operator==(const Got&) const = default;
};

// If connect holds an error, nothing was read and the other two are empty. Otherwise end is the
// error that stopped the reading.
struct Played {
  Error connect;
  std::vector<Got> got;
  Error end;
};

// Plays from a server that runs `script` after it has answered up to play.
Played play(std::function<void(RtmpServerConn&)> script, bool serve = true) {
  // With serve set to false the script starts right after the handshake and has to deal with the
  // connect command itself.
  auto [server, err] = loopback::RtmpServer::Start([&](RtmpServerConn& c) {
    if (serve && c.serveUntilPlaying()) return;
    script(c);
  });
  EXPECT_FALSE(err);
  Played p;
  // Declared after the server and so destroyed before it: scripts that read until the player
  // closes can finish before the server goes away.
  auto r = NewRtmp();
  // Short, because a script that falls silent is ended by this limit alone.
  r->readTimeout = 300ms;
  p.connect = r->Connect(server->url(), false);
  if (p.connect) return p;
  // The bound keeps a server that never stops sending from hanging the test.
  for (int i = 0; i < 1000; ++i) {
    auto [pkt, rerr] = r->ReadMessage();
    if (rerr) {
      p.end = rerr;
      break;
    }
    p.got.push_back({pkt.TypeID, pkt.Timestamp, pkt.Body.size()});
  }
  return p;
}

TEST(SessionE2E, Aggregate) {
  Played p = play([](RtmpServerConn& c) {
    c.send(22, 5000,
           record(8, 1000, Bytes(10)) + record(9, 1010, Bytes(20)) + record(8, 1023, Bytes(30)));
  });
  ASSERT_FALSE(p.connect) << p.connect.text();
  // The first audio record at 1000 sets the base, so the one at 1023 lands on 5000 + 23; the video
  // record takes the aggregate's time unchanged.
  EXPECT_EQ(p.got, (std::vector<Got>{{8, 5000, 10}, {9, 5000, 20}, {8, 5023, 30}}));
  EXPECT_EQ(p.end.text(), "EOF");
}

TEST(SessionE2E, ChunkSizeInterleavingAndExtendedTimestamps) {
  Played p = play([](RtmpServerConn& c) {
    // Chunk size 64 from here; message A (extended timestamp, 200 bytes, 4 chunks) is
    // interrupted after its first chunk by message B (100 bytes, 2 chunks).
    Bytes a = message(4, 9, 0x01000000, 1, Bytes(200, 1), 64);
    Bytes b = message(6, 8, 33, 1, Bytes(100, 2), 64);
    // Full header, extended timestamp and one chunk of payload. The extra 4 bytes are there
    // because 0x01000000 does not fit the header's 3-byte field.
    const size_t firstChunk = 12 + 4 + 64;
    c.sendRaw(message(2, 1, 0, 0, {0, 0, 0, 64}) + Bytes(a.begin(), a.begin() + firstChunk) + b +
              Bytes(a.begin() + firstChunk, a.end()));
  });
  ASSERT_FALSE(p.connect);
  // Messages are delivered in the order they are completed, so B comes out first. A's first 64
  // bytes wait on chunk stream 4 while B runs on stream 6.
  EXPECT_EQ(p.got, (std::vector<Got>{{8, 33, 100}, {9, 0x01000000, 200}}));
  EXPECT_EQ(p.end.text(), "EOF");
}

TEST(SessionE2E, AcknowledgesAndAnswersPings) {
  std::vector<uint32_t> acks;
  Bytes pong;
  Played p = play([&](RtmpServerConn& c) {
    c.sendRaw(message(2, 5, 0, 0, {0, 0, 0x07, 0xD0}));  // window 2000
    c.sendRaw(message(2, 4, 0, 0, {0, 6, 0, 0, 1, 2}));  // ping request
    // Nothing follows the 20 messages, so the player's own read limit ends its loop, and its
    // closing then ends the loop below.
    for (int i = 0; i < 20; ++i) c.send(9, i * 40, Bytes(500, 3));
    // Read what the player sends until it closes.
    c.conn().SetReadDeadline(net::Conn::Clock::now() + 5s);
    while (true) {
      auto [msg, err] = c.session().readOneMessage();
      if (err) break;
      // Type 3 is an acknowledgement, whose body is the count of bytes received so far in
      // big-endian order.
      if (msg.TypeID == 3 && msg.Body.size() == 4) {
        acks.push_back(uint32_t(msg.Body[0]) << 24 | msg.Body[1] << 16 | msg.Body[2] << 8 |
                       msg.Body[3]);
      }
      if (msg.TypeID == 4) pong.assign(msg.Body.begin(), msg.Body.end());
    }
  });
  ASSERT_FALSE(p.connect);
  EXPECT_EQ(p.got.size(), 20u);
  EXPECT_EQ(pong, Bytes({0, 7, 0, 0, 1, 2}));
  ASSERT_GE(acks.size(), 5u);
  for (size_t i = 1; i < acks.size(); ++i) {
    EXPECT_GE(acks[i] - acks[i - 1], 1000u);  // half the window at least
    // The count is checked once per message, so an acknowledgement can be late by less than one
    // message: 500 bytes plus its chunk headers, for which 600 is ample.
    EXPECT_LT(acks[i] - acks[i - 1], 1000u + 600);
  }
}

// Each script ends a session that has begun playing but has sent no media, so got must stay empty.
// The first two endings come from a status command, the other two from the connection itself.
TEST(SessionE2E, ServerSideEndings) {
  struct Case {
    const char* name;
    std::function<void(RtmpServerConn&)> script;
    std::string end;
  } cases[] = {
      {"onStatus error",
       [](RtmpServerConn& c) { c.sendRaw(onStatus("error", "NetStream.Play.Failed", "gone")); },
       "error code=NetStream.Play.Failed description=gone"},
      {"unpublished",
       [](RtmpServerConn& c) {
         c.sendRaw(onStatus("status", "NetStream.Play.UnpublishNotify", "bye"));
       },
       "EOF"},
      {"silent",
       [](RtmpServerConn& c) {
         // The server has to keep the connection open here: if the script returned at once, the
         // player would see an EOF instead of a timeout.
         c.conn().SetReadDeadline(net::Conn::Clock::now() + 5s);
         c.session().readOneMessage();  // until the player gives up and closes
       },
       "i/o timeout"},
      {"closes mid-message",
       [](RtmpServerConn& c) {
         // The message takes 12 + 300 + 2 = 314 bytes on the wire, so 200 bytes end inside its
         // second chunk.
         Bytes m = message(6, 9, 0, 1, Bytes(300, 1));
         c.sendRaw(Bytes(m.begin(), m.begin() + 200));
       },
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Played p = play(c.script);
    ASSERT_FALSE(p.connect) << c.name;
    EXPECT_TRUE(p.got.empty()) << c.name;
    // Searched rather than compared, as the timeout text has the name of the connection in front
    // of it.
    EXPECT_NE(p.end.text().find(c.end), std::string::npos) << c.name << ": " << p.end.text();
    // The player's 300 ms read limit ends the silent case, not the 30 s default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + test::kSlack) << c.name;
  }
}

TEST(SessionE2E, ConnectRejected) {
  Played p = play(
      [](RtmpServerConn& c) {
        // Taken off the wire first, so that the refusal is an answer to a connect already
        // received.
        c.session().readOneMessage();  // connect
        c.sendRaw(onStatus("error", "NetConnection.Connect.Rejected", "nope", "_error"));
      },
      false);
  EXPECT_EQ(p.connect.text(), "error code=NetConnection.Connect.Rejected description=nope");
}

TEST(SessionE2E, ConnectErrors) {
  // Port 0 lets the system pick a free one, so that parallel runs do not collide.
  auto [listener, lerr] = net::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(lerr);
  const std::string port = std::to_string(listener->port());
  std::thread closer([l = listener.get()] {
    // Takes C0+C1 and closes without an answer (reading first makes it a clean close).
    auto [c, err] = l->Accept();
    std::vector<uint8_t> c0c1(1537);
    if (c) ReadFull(*c, c0c1);
  });
  // Listening and letting go again yields a port that was just free, where a connect is refused.
  auto [unused, uerr] = net::TcpListener::Listen("127.0.0.1", 0);
  const std::string closedPort = std::to_string(unused->port());
  unused.reset();
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1/live/s", "only RTMP protocol is supported"},
      {"rtmp://127.0.0.1:" + closedPort + "/live/s",
       "error connecting:dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused"},
      {"rtmp://127.0.0.1:" + port + "/live/s", "handshake error:EOF"},
  };
  // The thread accepts a single connection, which is the one from the last case. The first case
  // fails on its scheme and the second dials the other port.
  for (const Case& c : cases) EXPECT_EQ(NewRtmp()->Connect(c.url, false).text(), c.error);
  closer.join();
}

// rtmps against the loopback server over TLS, verified as https is: the CA through
// SSL_CERT_FILE, the address against the certificate; the scheme in any case.
TEST(SessionE2E, RtmpsVerifiesThePeer) {
  // Two servers with separate CAs: one certificate is good for the loopback address, the other
  // names example.org alone. With its own CA in use, the second server passes the issuer check and
  // fails on the address, so the two checks are seen apart.
  test::TempDir dir;
  const loopback::TlsFiles tls = test::MakeTestCertificates(dir.path());
  test::TempDir otherDir;
  const loopback::TlsFiles otherName =
      test::MakeTestCertificates(otherDir.path(), "DNS:example.org");
  auto serve = [](RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    c.send(9, 40, Bytes{0x17, 1, 0, 0, 0, 7}, 6, c.session().StreamID);
    c.finishPlay(1s);
  };
  auto [server, err] = loopback::RtmpServer::Start(serve, 0, &tls);
  ASSERT_FALSE(err) << err.text();
  auto [misnamed, merr] = loopback::RtmpServer::Start(serve, 0, &otherName);
  ASSERT_FALSE(merr) << merr.text();
  const std::string port = std::to_string(server->port());

  struct Case {
    std::string url;
    const std::string* caFile;
    std::string error;  // empty: plays the one video message
  } cases[] = {
      {"rtmps://127.0.0.1:" + port + "/live/s", &tls.caCert, ""},
      {"RTMPS://127.0.0.1:" + port + "/live/s", &tls.caCert, ""},
      {"rtmps://127.0.0.1:" + port + "/live/s", nullptr,
       "error connecting:tls: failed to verify certificate: unable to get local issuer "
       "certificate"},
      {"rtmps://127.0.0.1:" + std::to_string(misnamed->port()) + "/live/s", &otherName.caCert,
       "error connecting:tls: failed to verify certificate: IP address mismatch"},
  };
  for (const Case& c : cases) {
    // The CA file is read from the environment, so it must be set before Connect. It is cleared
    // right after, to keep one case's CA from helping the next.
    if (c.caFile) {
      setenv("SSL_CERT_FILE", c.caFile->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    auto r = NewRtmp();
    r->readTimeout = 2s;
    Error cerr = r->Connect(c.url, false);
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(cerr.text(), c.error) << c.url;
    if (cerr) continue;
    EXPECT_EQ(r->Tcurl, c.url.substr(0, c.url.rfind('/')));  // the scheme as written
    auto [pkt, rerr] = r->ReadMessage();
    ASSERT_FALSE(rerr) << rerr.text();
    EXPECT_EQ(pkt.TypeID, 9);
    EXPECT_EQ(pkt.Body.size(), 6u);
    EXPECT_EQ(r->ReadMessage().second.text(), "EOF");
  }
}

// The scheme in any case plays as rtmp://.
TEST(SessionE2E, SchemeInAnyCase) {
  auto [server, err] = loopback::RtmpServer::Start([](RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    c.finishPlay(1s);
  });
  ASSERT_FALSE(err);
  // One server takes the three sessions in turn, each on a connection of its own.
  for (const char* scheme : {"RTMP", "Rtmp", "rTmP"}) {
    auto r = NewRtmp();
    const std::string url = Format("%s://127.0.0.1:%d/live/s", scheme, server->port());
    EXPECT_FALSE(r->Connect(url, false)) << url;
    EXPECT_EQ(r->StreamApp, "live");
    EXPECT_EQ(r->StreamName, "s");
  }
}

// The entry's lines for a failed connect and a failed read.
TEST(SessionE2E, ToolLines) {
  // These runs start the real program and look at its error output, so they cover the wording a
  // user sees, not just the session's error text.
  auto [server, err] = loopback::RtmpServer::Start([](RtmpServerConn& c) {
    if (c.session().readOneMessage().second) return;  // the connect
    c.sendRaw(onStatus("error", "NetConnection.Connect.Rejected", "nope", "_error"));
  });
  ASSERT_FALSE(err);
  auto rejected = testing::runProgram({testing::pacelensBinary(), server->url()}, 20s);
  EXPECT_NE(
      rejected.err.find("rtmp play " + server->url() +
                        " error, error code=NetConnection.Connect.Rejected description=nope\n"),
      std::string::npos)
      << rejected.err;
  // A URL with an app but no stream name is refused as malformed.
  auto noName = testing::runProgram({testing::pacelensBinary(), server->url("live")}, 20s);
  EXPECT_NE(noName.err.find("error, error RTMP url format"), std::string::npos) << noName.err;

  // The first server refuses each connect, so a second one is needed for a run that gets as far as
  // playing.
  auto [server2, err2] = loopback::RtmpServer::Start([](RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    c.send(8, 10, Bytes(7, 0xAF));
    c.sendRaw(onStatus("status", "NetStream.Play.UnpublishNotify", "bye"));
  });
  ASSERT_FALSE(err2);
  auto played = testing::runProgram({testing::pacelensBinary(), server2->url()}, 20s);
  // The message's timestamp serves as both pts and dts.
  EXPECT_NE(played.err.find("rtmp type=audio pts=10 dts=10 size=7"), std::string::npos)
      << played.err;
  // The unpublish notice is reported as an EOF; the escape sequence after it resets the colour of
  // an error line.
  EXPECT_NE(played.err.find("[E] rtmp ReadMessage error, EOF\33[0m\n"), std::string::npos)
      << played.err;
}

}  // namespace
}  // namespace pacelens::rtmp
