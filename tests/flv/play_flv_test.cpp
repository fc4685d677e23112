// The http/https and ws/wss branches of the tool, run as a user runs it, against the
// loopback servers: what it reports, its exact failure lines and its silent ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "loopback/web_server.h"
#include "net/ws_client.h"
#include "tests/support/flv_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/web_fixture.h"
#include "utils/bytes.h"

namespace pacelens {
namespace {

using loopback::HttpReply;
using loopback::HttpServer;
using loopback::WsScript;
using loopback::WsServer;
using test::ErrorLines;
using test::FlvHeader;
using test::FlvStream;
using test::FlvTag;
using test::ParseReport;
using test::TagInfo;

// Matched as an exact prefix of stderr in play(), CRLF included, so a new version number or
// wording in the tool has to be changed here too or each play fails that check.
const std::string kBanner = "pacelens v0.1.4 live stream timing inspector\r\n";

// Each entry is type, timestamp, size: 18 is script data, 9 video, 8 audio. The size of 70000
// needs all three bytes of the size field. The last tag has 2 data bytes, so with its 11-byte
// header and 4-byte trailer it takes 17 bytes, which the truncation cases below count on.
const std::vector<TagInfo> kTags = {{18, 0, 30},  {9, 0, 40},     {8, 0, 7}, {9, 40, 900},
                                    {8, 23, 300}, {9, 80, 70000}, {8, 46, 2}};

// Tags whose bytes are all ASCII.
const std::vector<TagInfo> kAsciiTags = {{18, 0, 30}, {18, 5, 100}, {18, 127, 0}};

// What one run left on stderr: the raw text, the tags parsed from its report and its error lines.
struct Played {
  std::string err;
  std::vector<TagInfo> tags;
  std::vector<std::string> errors;
};

// Plays url; status is the exit status the play must end with: 0 ended by the server,
// 1 could not start, 3 broke off.
Played play(const std::string& url, int status = 0) {
  // The 20 s limit turns a play that never ends into a failed expectation instead of a stuck test.
  // The checks here are EXPECTs, so the caller still gets whatever was printed and can compare it.
  auto r = testing::runProgram({testing::pacelensBinary(), url}, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, status) << url;
  EXPECT_FALSE(r.timedOut) << url;
  // rfind with start position 0 can only match at the very beginning, so this tests for a prefix.
  EXPECT_EQ(r.err.rfind(kBanner, 0), 0u);
  return {r.err, ParseReport(r.err), ErrorLines(r.err)};
}

std::string httpUrl(const HttpServer& s, const std::string& path = "/live/s.flv",
                    const std::string& scheme = "http") {
  return scheme + "://127.0.0.1:" + std::to_string(s.port()) + path;
}
std::string wsUrl(const WsServer& s, const std::string& scheme = "ws") {
  return scheme + "://127.0.0.1:" + std::to_string(s.port()) + "/live/s.flv";
}

// Splits a stream into the pieces a chunked body would carry, at odd offsets.
std::vector<std::string> chunks(const std::string& s) {
  std::vector<std::string> out;
  // The increment moves at by the old step before step grows, so the pieces are 1, 4, 13, 40,
  // 121... bytes, starting at 0, 1, 5, 18, 58. The first cuts fall inside the 13-byte header, and
  // substr shortens the last piece to what is left.
  for (size_t at = 0, step = 1; at < s.size(); at += step, step = step * 3 + 1) {
    out.push_back(s.substr(at, step));
  }
  return out;
}

// The tool runs as a child process and takes its proxy and certificate settings from the
// environment. Clearing them before each test keeps out the settings of the machine; clearing them
// afterwards keeps one test's setenv from reaching the next, even when an ASSERT ended it early.
class PlayFlv : public ::testing::Test {
 protected:
  void SetUp() override { clearEnv(); }
  void TearDown() override { clearEnv(); }
  static void clearEnv() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "SSL_CERT_FILE"}) {
      unsetenv(n);
    }
  }
};

TEST_F(PlayFlv, HttpBodiesPlayToTheEnd) {
  const std::string stream = FlvStream(kTags);
  // The cuts count back from the end of the stream, whose last tag is 17 bytes: dropping 5 leaves
  // 12 of them, a partial tag and a broken play, while dropping 17 removes exactly that tag and
  // ends cleanly. Overwriting the final byte spoils only the last tag's trailer, and that tag is
  // then expected to be missing from the report.
  struct Case {
    const char* name;
    HttpReply reply;
    std::vector<TagInfo> tags;
    std::string end;
    int status = 0;  // a clean end is the server's; anything else broke off
  } cases[] = {
      {"chunked", loopback::RespondChunked(chunks(stream)), kTags, "EOF"},
      {"length", loopback::Respond(200, stream), kTags, "EOF"},
      // A bad signature does not stop the reading.
      {"bad signature", loopback::Respond(200, FlvHeader("XYZ") + stream.substr(13)), kTags, "EOF"},
      {"wrong previous tag size",
       loopback::Respond(200, stream.substr(0, stream.size() - 1) + "\x7f"),
       {kTags.begin(), kTags.end() - 1},
       "check flv previousTagSize error",
       3},
      {"cut inside a tag",
       loopback::RespondChunked({stream.substr(0, stream.size() - 5)}),
       {kTags.begin(), kTags.end() - 1},
       "unexpected EOF",
       3},
      {"cut between tags",
       loopback::RespondChunked({stream.substr(0, stream.size() - 17)}),
       {kTags.begin(), kTags.end() - 1},
       "EOF"},
      {"cut inside the header", loopback::Respond(200, stream.substr(0, 9)), {}, "EOF"},
  };
  for (auto& c : cases) {
    HttpReply reply = c.reply;
    HttpServer server([&](const std::string&) { return reply; });
    Played r = play(httpUrl(server), c.status);
    EXPECT_EQ(r.tags, c.tags) << c.name;
    // Even a clean end prints one such line, so the whole list is compared: a second error line
    // would fail the case too.
    EXPECT_EQ(r.errors, std::vector<std::string>{"http/ws-flv ReadMessage error," + c.end})
        << c.name;
  }
}

TEST_F(PlayFlv, HttpStatusAndRedirects) {
  const std::string stream = FlvStream(kTags);
  // /r/n takes n redirects to reach the stream, alternating 302 for odd n and 307 for even n: /r/2
  // answers 307 to /r/1, which answers 302 to /r/0, which sends the body.
  HttpServer server([&](const std::string& t) {
    if (t == "/missing") return loopback::Respond(404, "not found");
    if (t.rfind("/r/", 0) == 0) {
      int n = std::stoi(t.substr(3));
      if (n == 0) return loopback::RespondChunked({stream});
      return loopback::Respond(n % 2 ? 302 : 307, "", {"Location: /r/" + std::to_string(n - 1)});
    }
    return loopback::Respond(500, "");
  });
  // A status other than 200 ends the program with its line: it could not start.
  Played missing = play(httpUrl(server, "/missing"), 1);
  EXPECT_EQ(missing.errors,
            std::vector<std::string>{"http-flv play error, GET \"" + httpUrl(server, "/missing") +
                                     "\": 404 Not Found"});

  // Exactly ten redirects are still followed.
  EXPECT_EQ(play(httpUrl(server, "/r/10")).tags, kTags);
  // The scheme is matched whatever its case.
  EXPECT_EQ(play(httpUrl(server, "/r/0", "HTTP")).tags, kTags);
  // Ten redirects lead from /r/11 to /r/1; the eleventh, to /r/0, is refused, so the error names
  // /r/0 and not the URL that was asked for.
  Played eleven = play(httpUrl(server, "/r/11"), 1);
  EXPECT_TRUE(eleven.tags.empty());
  EXPECT_EQ(eleven.errors,
            std::vector<std::string>{"http-flv play error, Get \"" + httpUrl(server, "/r/0") +
                                     "\": stopped after 10 redirects"});
}

TEST_F(PlayFlv, HttpsTrustsOnlyWhatTheStoreTrusts) {
  test::TempDir dir;
  loopback::TlsFiles files = test::MakeTestCertificates(dir.path());
  const std::string stream = FlvStream(kTags);
  HttpServer server([&](const std::string&) { return loopback::RespondChunked({stream}); }, &files);
  const std::string url = httpUrl(server, "/live/s.flv", "https");

  // This play has to come before the setenv below: the child must not yet know the test CA.
  Played untrusted = play(url, 1);
  EXPECT_EQ(untrusted.errors,
            std::vector<std::string>{"http-flv play error, Get \"" + url +
                                     "\": tls: failed to verify certificate: unable to get "
                                     "local issuer certificate"});
  setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
  Played trusted = play(url);
  EXPECT_EQ(trusted.tags, kTags);
  EXPECT_EQ(trusted.errors, std::vector<std::string>{"http/ws-flv ReadMessage error,EOF"});
}

TEST_F(PlayFlv, HttpConnectionErrors) {
  Played refused = play("http://127.0.0.1:1/live/s.flv", 1);
  ASSERT_EQ(refused.errors.size(), 1u);
  // Only the start is compared, because the rest of the line is the reason the connection failed.
  EXPECT_EQ(refused.errors[0].rfind("http-flv play error, Get \"http://127.0.0.1:1/live/s.flv\": "
                                    "dial tcp 127.0.0.1:1: ",
                                    0),
            0u);
  // A scheme that merely begins with "http" is still reported by the http branch, as unsupported.
  Played scheme = play("httpx://127.0.0.1:1/live/s.flv", 1);
  EXPECT_EQ(scheme.errors,
            std::vector<std::string>{"http-flv play error, Get \"httpx://127.0.0.1:1/live/s.flv\": "
                                     "unsupported protocol scheme \"httpx\""});
}

// The messages of a WebSocket-FLV stream: the header, then one tag per message.
std::vector<std::string> wsMessages(const std::vector<TagInfo>& tags) {
  std::vector<std::string> out{FlvHeader()};
  const std::string stream = FlvStream(tags);
  // Starts after the 13 bytes of file header and first previous-tag size. The data size is the
  // 3-byte big-endian number after the type byte, and 15 adds the 11-byte tag header and 4-byte
  // trailer: the first tag, with 30 data bytes, takes 45, so the second starts at 58.
  for (size_t at = 13; at < stream.size();) {
    const uint32_t size = be::Uint24(reinterpret_cast<const uint8_t*>(stream.data()) + at + 1);
    out.push_back(stream.substr(at, size + 15));
    at += size + 15;
  }
  return out;
}

TEST_F(PlayFlv, WebSocketMessages) {
  const auto messages = wsMessages(kTags);
  // The header with the first two tags in one message, as some servers send it: every
  // tag is read.
  std::vector<std::string> joined = messages;
  // Messages 1 and 2 are appended to the header and then erased, so no tag is sent twice.
  joined[0] += joined[1] + joined[2];
  joined.erase(joined.begin() + 1, joined.begin() + 3);
  std::vector<std::string> split = messages;
  // messages[3] is 22 bytes long, so this leaves 2 bytes for the next message, which takes the
  // place of the fourth tag. The play is expected to break off there: a tag is not put together
  // across messages.
  split[3] = messages[3].substr(0, 20);  // a tag over two messages
  split[4] = messages[3].substr(20);

  const std::string closed = "websocket: close 1000 (normal): stream ended";
  // tags lists what must be reported before the end, so a failing case also shows that the
  // messages ahead of the bad one were read. The oversized message is one byte over the limit.
  struct Case {
    const char* name;
    WsScript script;
    std::vector<TagInfo> tags;
    std::string end;
    int status = 0;  // close 1000 is the server's end; anything else broke off
  } cases[] = {
      {"binary", WsScript{messages}, kTags, closed},
      // Text messages are read like binary ones, as long as they are valid UTF-8: the
      // protocol makes the client fail the connection otherwise.
      {"text", WsScript{wsMessages(kAsciiTags), true}, kAsciiTags, closed},
      {"text, not UTF-8",
       WsScript{messages, true},
       {kTags[0], kTags[1]},
       "websocket: The WebSocket frame payload was not valid utf8",
       3},
      {"abrupt end", WsScript{messages, false, WsScript::End::kAbrupt}, kTags,
       "websocket: close 1006 (abnormal closure): unexpected EOF", 3},
      {"header with two tags", WsScript{joined}, kTags, closed},
      {"split tag", WsScript{split}, {kTags.begin(), kTags.begin() + 2}, "unexpected EOF", 3},
      {"oversized message",
       WsScript{{messages[0], messages[1], std::string(net::kMaxMessageSize + 1, 'x')}},
       {kTags[0]},
       "websocket: message larger than the limit of " + std::to_string(net::kMaxMessageSize) +
           " bytes",
       3},
  };
  for (auto& c : cases) {
    WsServer server(c.script);
    // The binary case spells the scheme "Ws" to show that its case does not matter. The
    // std::string makes this a comparison of text, not of pointers.
    Played r = play(wsUrl(server, c.name == std::string("binary") ? "Ws" : "ws"), c.status);
    EXPECT_EQ(r.tags, c.tags) << c.name;
    EXPECT_EQ(r.errors, std::vector<std::string>{"http/ws-flv ReadMessage error," + c.end})
        << c.name;
  }
}

TEST_F(PlayFlv, WebSocketDialFailures) {
  Played refused = play("ws://127.0.0.1:1/live/s.flv", 1);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0].rfind("websocket-flv play error, dial tcp 127.0.0.1:1: ", 0), 0u);
  // As with httpx, the prefix "ws" is enough to reach the WebSocket branch, which then rejects the
  // URL.
  EXPECT_EQ(play("wsx://127.0.0.1:1/s.flv", 1).errors,
            std::vector<std::string>{"websocket-flv play error, malformed ws or wss URL"});
}

TEST_F(PlayFlv, SecureWebSocketThroughTheProxy) {
  test::TempDir dir;
  loopback::TlsFiles files = test::MakeTestCertificates(dir.path());
  WsServer server(WsScript{wsMessages(kTags)}, &files);
  test::ConnectProxy proxy;
  setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
  // The proxy is given by an http URL although the stream is wss: https_proxy applies to the
  // secure scheme, and the certificate is still checked against SSL_CERT_FILE.
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Played r = play(wsUrl(server, "wss"));
  EXPECT_EQ(r.tags, kTags);
  EXPECT_EQ(r.errors, std::vector<std::string>{
                          "http/ws-flv ReadMessage error,websocket: close 1000 (normal): "
                          "stream ended"});
  // Without this the test would also pass if the tool ignored the proxy and dialled the server
  // directly. The single entry shows one tunnel, asked for by the server's own host and port.
  EXPECT_EQ(proxy.authorities(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
}

}  // namespace
}  // namespace pacelens
