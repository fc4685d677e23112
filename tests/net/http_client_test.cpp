/*
 * Runs HttpGet against loopback servers whose handlers turn a request target into raw reply
 * pieces, so well-formed, truncated and malformed replies can all be produced. base builds the URL
 * from the server's port, HttpGet either fills resp or returns an error, and readAll drains the
 * body and reports how it ended. The servers record the targets they were asked for, which shows
 * what was really sent, redirects included. The TLS tests choose their trust store through
 * SSL_CERT_FILE, which is process-wide and has to be unset again afterwards.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "loopback/web_server.h"
#include "tests/support/web_fixture.h"

namespace pacelens::net {
namespace {

using loopback::HttpReply;
using loopback::HttpServer;

// The host can be changed while the port stays, so one server is reachable both by address and by
// name, which the certificate checks need.
std::string base(const HttpServer& s, const std::string& scheme = "http",
                 const std::string& host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(s.port());
}

// Reads the whole body in small reads; returns the bytes and the ending error.
std::pair<std::string, std::string> readAll(ByteSource& body, size_t step = 5) {
  std::string out;
  std::vector<uint8_t> buf(step);
  // The bound turns a body that keeps returning without an error into a failed comparison instead
  // of an endless loop.
  for (int i = 0; i < 1'000'000; ++i) {
    IoResult r = body.Read(buf);
    // Bytes are appended before the error is looked at, so data delivered together with the ending
    // error is not lost.
    out.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) return {out, r.err.text()};
  }
  return {out, "did not end"};
}

TEST(HttpGet, BodiesEndAsTheirFramingSays) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string body, end;
  } cases[] = {
      {"length", loopback::Respond(200, "hello world"), "hello world", "EOF"},
      {"chunked", loopback::RespondChunked({"FLV", "\x01\x05", std::string(3000, 'x')}),
       "FLV\x01\x05" + std::string(3000, 'x'), "EOF"},
      {"until close", HttpReply{{"HTTP/1.1 200 OK\r\n\r\nabc", "def"}}, "abcdef", "EOF"},
      {"length cut short", HttpReply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, "abc",
       "unexpected EOF"},
      {"last chunk missing",
       HttpReply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n"}},
       "abc", "unexpected EOF"},
      {"empty", loopback::Respond(200, ""), "", "EOF"},
  };
  // With neither a length nor chunking, closing the connection is the proper end, so "abc" and
  // "def" finish with EOF. Three bytes of a declared 10, or chunks without the last one, must
  // finish with unexpected EOF, so that a cut stream can be told from a complete one.
  for (auto& c : cases) {
    HttpReply reply = c.reply;
    // Each case gets its own server, so targets() below holds just this case's request.
    HttpServer server([&](const std::string&) { return reply; });
    std::unique_ptr<HttpResponse> resp;
    ASSERT_FALSE(HttpGet(base(server) + "/live/s.flv?x=1#frag", resp)) << c.name;
    EXPECT_EQ(resp->StatusCode(), 200);
    auto [body, end] = readAll(resp->Body());
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
    // The query is sent, but the fragment stays with the client.
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/live/s.flv?x=1"}) << c.name;
  }
}

TEST(HttpGet, LiveBodyIsReadAsItArrives) {
  // The server sends part of a chunked body and holds the connection: the client hands
  // out what came without waiting for an end that never arrives.
  HttpServer server([](const std::string&) {
    HttpReply r = loopback::RespondChunked({"first"});
    r.pieces.pop_back();  // no last chunk
    r.holdOpen = true;
    return r;
  });
  std::unique_ptr<HttpResponse> resp;
  ASSERT_FALSE(HttpGet(base(server) + "/", resp));
  // The buffer is far larger than the 5 bytes sent, so a Read that tried to fill it would block on
  // the held connection.
  std::vector<uint8_t> buf(64 * 1024);
  IoResult r = resp->Body().Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "first");
  resp->Close();
  EXPECT_TRUE(resp->Body().Read(buf).err);
}

// An error status is still a response: HttpGet succeeds and the caller has to look at StatusCode.
TEST(HttpGet, StatusIsExposed) {
  HttpServer server([](const std::string&) { return loopback::Respond(404, "not here"); });
  std::unique_ptr<HttpResponse> resp;
  ASSERT_FALSE(HttpGet(base(server) + "/x", resp));
  EXPECT_EQ(resp->StatusCode(), 404);
}

// /r/N redirects to /r/N-1 (relative, with every kind of redirect status), /r/0 plays.
HttpReply redirectChain(const std::string& target) {
  static const int kinds[] = {301, 302, 303, 307, 308};
  // Searching backwards from position 0 makes this a prefix test. A Location resolved wrongly ends
  // up here and shows as a 500.
  if (target.rfind("/r/", 0) != 0) return loopback::Respond(500, "");
  int n = std::stoi(target.substr(3));
  if (n == 0) return loopback::Respond(200, "end of chain");
  // Going from /r/10 down to /r/1, n % 5 takes each value twice, so every status is followed
  // twice. "../r/9" relative to /r/10 leaves the directory /r/ and enters it again, giving /r/9.
  return loopback::Respond(kinds[n % 5], "", {"Location: ../r/" + std::to_string(n - 1)});
}

TEST(HttpGet, FollowsTenRedirectsAndRefusesTheEleventh) {
  HttpServer server(redirectChain);
  std::unique_ptr<HttpResponse> resp;
  ASSERT_FALSE(HttpGet(base(server) + "/r/10", resp));
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(readAll(resp->Body()).first, "end of chain");
  // Eleven requests are the first one plus ten redirects.
  EXPECT_EQ(server.targets().size(), 11u);
  EXPECT_EQ(server.targets().back(), "/r/0");

  Error err = HttpGet(base(server) + "/r/11", resp);
  // Ten redirects lead from /r/11 to /r/1, whose reply is the eleventh. The error names the
  // address that reply points to, /r/0, and not the one first asked for.
  EXPECT_EQ(err.text(), "Get \"" + base(server) + "/r/0\": stopped after 10 redirects");
  // resp still held the response from /r/10, so a failing call has to clear it.
  EXPECT_EQ(resp, nullptr);
}

TEST(HttpGet, RedirectLoopAndAbsoluteLocation) {
  HttpServer target([](const std::string&) { return loopback::Respond(200, "moved"); });
  // The second server has its own port, so following this Location needs a new connection and not
  // just a new path.
  const std::string there = base(target) + "/there";
  HttpServer server([&](const std::string& t) {
    if (t == "/away") return loopback::Respond(302, "", {"Location: " + there});
    return loopback::Respond(302, "", {"Location: /loop"});
  });
  std::unique_ptr<HttpResponse> resp;
  ASSERT_FALSE(HttpGet(base(server) + "/away", resp));
  EXPECT_EQ(readAll(resp->Body()).first, "moved");
  EXPECT_EQ(HttpGet(base(server) + "/loop", resp).text(),
            "Get \"" + base(server) + "/loop\": stopped after 10 redirects");
}

TEST(HttpGet, ConnectionAndSchemeErrors) {
  std::unique_ptr<HttpResponse> resp;
  EXPECT_EQ(HttpGet("httpx://127.0.0.1:1/a", resp).text(),
            "Get \"httpx://127.0.0.1:1/a\": unsupported protocol scheme \"httpx\"");
  // Nothing is expected to listen on port 1. Only the start of the text is compared, since the
  // system's reason follows it.
  const std::string refused = HttpGet("http://127.0.0.1:1/a", resp).text();
  EXPECT_EQ(refused.rfind("Get \"http://127.0.0.1:1/a\": dial tcp 127.0.0.1:1: ", 0), 0u)
      << refused;
  HttpServer garbage([](const std::string&) { return HttpReply{{"SSH-2.0-nope\r\n\r\n"}}; });
  EXPECT_NE(HttpGet(base(garbage) + "/", resp).text().find("malformed HTTP response"),
            std::string::npos);
  // A connection closed before any reply byte gives EOF, while one closed in the middle of the
  // headers, as in the next case, gives unexpected EOF.
  HttpServer silent([](const std::string&) { return HttpReply{}; });
  EXPECT_EQ(HttpGet(base(silent) + "/", resp).text(), "Get \"" + base(silent) + "/\": EOF");
  HttpServer cut([](const std::string&) { return HttpReply{{"HTTP/1.1 200 OK\r\nContent-"}}; });
  EXPECT_EQ(HttpGet(base(cut) + "/", resp).text(), "Get \"" + base(cut) + "/\": unexpected EOF");
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = test::MakeTestCertificates(dir_.path()); }
  // TearDown also runs after a failed ASSERT has left the test early, so the setting cannot leak
  // into later tests.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  test::TempDir dir_;
  loopback::TlsFiles files_;
};

TEST_F(HttpsTest, VerifiesAgainstTheTrustStore) {
  HttpServer server([](const std::string&) { return loopback::RespondChunked({"secure"}); },
                    &files_);
  std::unique_ptr<HttpResponse> resp;
  setenv("SSL_CERT_FILE", files_.caCert.c_str(), 1);
  // The certificate has to be valid for the address and for the name, as each is checked against
  // the host in the URL.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ASSERT_FALSE(HttpGet(base(server, "https", host) + "/s.flv", resp)) << host;
    EXPECT_EQ(readAll(resp->Body()).first, "secure");
  }
  // The same server, untrusted.
  unsetenv("SSL_CERT_FILE");
  // The earlier requests to this server succeeded, so this also shows that the trust store is
  // chosen anew and not kept from them.
  EXPECT_EQ(HttpGet(base(server, "https") + "/s.flv", resp).text(),
            "Get \"" + base(server, "https") +
                "/s.flv\": tls: failed to verify certificate: unable to get local issuer "
                "certificate");
}

TEST(Https, RefusesACertificateForAnotherName) {
  test::TempDir dir;
  // The issuer is trusted below, so the name is the only thing left to refuse. A host given as an
  // address and one given as a name fail with different texts.
  loopback::TlsFiles files = test::MakeTestCertificates(dir.path(), "DNS:other.test");
  HttpServer server([](const std::string&) { return loopback::Respond(200, "x"); }, &files);
  setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
  std::unique_ptr<HttpResponse> resp;
  EXPECT_EQ(HttpGet(base(server, "https") + "/", resp).text(),
            "Get \"" + base(server, "https") +
                "/\": tls: failed to verify certificate: IP address mismatch");
  EXPECT_EQ(HttpGet(base(server, "https", "localhost") + "/", resp).text(),
            "Get \"" + base(server, "https", "localhost") +
                "/\": tls: failed to verify certificate: hostname mismatch");
  unsetenv("SSL_CERT_FILE");
  // A plain http server spoken to with https fails the handshake.
  HttpServer plain([](const std::string&) { return loopback::Respond(200, "x"); });
  const std::string text = HttpGet(base(plain, "https") + "/", resp).text();
  EXPECT_NE(text.find("tls: handshake failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace pacelens::net
