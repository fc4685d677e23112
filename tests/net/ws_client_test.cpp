#include "net/ws_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "loopback/web_server.h"
#include "tests/support/timing.h"
#include "tests/support/web_fixture.h"

namespace pacelens::net {
namespace {

using loopback::WsScript;
using loopback::WsServer;
using namespace std::chrono_literals;

std::string url(const WsServer& s, const std::string& scheme = "ws",
                const std::string& path = "/live/s.flv") {
  return scheme + "://127.0.0.1:" + std::to_string(s.port()) + path;
}

// The next message as text, or the error's text prefixed with "error: ".
std::string next(WsConn& c) {
  ByteSource* r = nullptr;
  if (Error err = c.NextReader(r)) return "error: " + err.text();
  std::string out;
  uint8_t buf[7];
  while (true) {
    IoResult res = r->Read(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) return out;
  }
}

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { clearProxyEnv(); }
  void TearDown() override { clearProxyEnv(); }
  static void clearProxyEnv() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "SSL_CERT_FILE"}) {
      unsetenv(n);
    }
  }
};

TEST_F(WsClientTest, HandsOverEachDataMessageThenTheCloseReason) {
  for (bool text : {false, true}) {
    WsServer server(WsScript{{"first", std::string(100000, 'b'), ""}, text});
    std::unique_ptr<WsConn> conn;
    ASSERT_FALSE(WsDial(url(server, "ws", "/live/s.flv?k=v"), conn));
    EXPECT_EQ(next(*conn), "first");
    EXPECT_EQ(next(*conn), std::string(100000, 'b'));
    EXPECT_EQ(next(*conn), "");
    EXPECT_EQ(next(*conn), "error: websocket: close 1000 (normal): stream ended");
    EXPECT_EQ(next(*conn), "error: websocket: close 1000 (normal): stream ended");
    // The upgrade carries nothing of ours: no User-Agent, no subprotocol.
    const std::string req = server.lastRequest();
    EXPECT_NE(req.find("GET /live/s.flv?k=v HTTP/1.1"), std::string::npos) << req;
    EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    EXPECT_EQ(req.find("User-Agent"), std::string::npos) << req;
    EXPECT_EQ(req.find("Sec-WebSocket-Protocol"), std::string::npos) << req;
  }
}

TEST_F(WsClientTest, UnreadRestOfAMessageIsDropped) {
  WsServer server(WsScript{{"0123456789", "next"}});
  std::unique_ptr<WsConn> conn;
  ASSERT_FALSE(WsDial(url(server), conn));
  ByteSource* r = nullptr;
  ASSERT_FALSE(conn->NextReader(r));
  uint8_t two[2];
  ASSERT_EQ(r->Read(two).n, 2u);
  EXPECT_EQ(next(*conn), "next");
}

TEST_F(WsClientTest, AbruptEndAndClose) {
  WsServer server(WsScript{{"only"}, false, WsScript::End::kAbrupt});
  std::unique_ptr<WsConn> conn;
  ASSERT_FALSE(WsDial(url(server), conn));
  EXPECT_EQ(next(*conn), "only");
  EXPECT_EQ(next(*conn), "error: websocket: close 1006 (abnormal closure): unexpected EOF");

  WsServer holding(WsScript{{"x"}, false, WsScript::End::kHold});
  ASSERT_FALSE(WsDial(url(holding), conn));
  conn->Close();
  conn->Close();
  EXPECT_EQ(next(*conn), "error: websocket: use of closed network connection");
}

TEST_F(WsClientTest, OversizedMessageFailsTheConnection) {
  WsServer server(WsScript{{std::string(1000, 'a'), std::string(1001, 'b')}});
  std::unique_ptr<WsConn> conn;
  WsDialOptions opts;
  opts.maxMessageSize = 1000;
  ASSERT_FALSE(WsDial(url(server), conn, opts));
  EXPECT_EQ(next(*conn), std::string(1000, 'a'));
  EXPECT_EQ(next(*conn), "error: websocket: message larger than the limit of 1000 bytes");
}

TEST_F(WsClientTest, HandshakeTimeLimit) {
  WsServer server(WsScript{{}, false, WsScript::End::kCloseFrame, /*stallHandshake=*/true});
  std::unique_ptr<WsConn> conn;
  WsDialOptions opts;
  opts.handshakeTimeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WsDial(url(server), conn, opts).text(), "websocket: opening handshake timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit given, not the 30 s default.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 300ms + test::kSlack);
  EXPECT_EQ(server.upgrades(), 1);
  EXPECT_EQ(kHandshakeTimeout, 30s);
}

TEST_F(WsClientTest, DialErrors) {
  std::unique_ptr<WsConn> conn;
  EXPECT_EQ(WsDial("wsx://127.0.0.1:1/a", conn).text(), "malformed ws or wss URL");
  const std::string refused = WsDial("ws://127.0.0.1:1/a", conn).text();
  EXPECT_EQ(refused.rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << refused;
  loopback::HttpServer notWs([](const std::string&) { return loopback::Respond(404, "no"); });
  const std::string declined =
      WsDial("ws://127.0.0.1:" + std::to_string(notWs.port()) + "/", conn).text();
  EXPECT_FALSE(declined.empty());
  EXPECT_EQ(conn, nullptr);
}

TEST_F(WsClientTest, GoesThroughTheProxyFromTheEnvironment) {
  WsServer server(WsScript{{"via proxy"}});
  test::ConnectProxy proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  std::unique_ptr<WsConn> conn;

  setenv("http_proxy", proxyUrl.c_str(), 1);
  ASSERT_FALSE(WsDial(url(server), conn));
  EXPECT_EQ(next(*conn), "via proxy");
  EXPECT_EQ(proxy.authorities(), std::vector<std::string>{authority});

  // NO_PROXY exempts the host; HTTPS_PROXY is not for ws.
  setenv("NO_PROXY", "127.0.0.0/8", 1);
  ASSERT_FALSE(WsDial(url(server), conn));
  unsetenv("NO_PROXY");
  unsetenv("http_proxy");
  setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
  ASSERT_FALSE(WsDial(url(server), conn));
  EXPECT_EQ(proxy.authorities().size(), 1u);

  // A proxy that is not there is an error, not a direct connection.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  const std::string text = WsDial(url(server), conn).text();
  EXPECT_EQ(text.rfind("proxy: dial tcp 127.0.0.1:1: ", 0), 0u) << text;
}

TEST_F(WsClientTest, SecureThroughTheProxy) {
  test::TempDir dir;
  loopback::TlsFiles files = test::MakeTestCertificates(dir.path());
  WsServer server(WsScript{{"secure"}}, &files);
  test::ConnectProxy proxy;
  std::unique_ptr<WsConn> conn;

  EXPECT_EQ(WsDial(url(server, "wss"), conn).text(),
            "tls: failed to verify certificate: unable to get local issuer certificate");
  setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ASSERT_FALSE(WsDial(url(server, "wss"), conn));
  EXPECT_EQ(next(*conn), "secure");
  EXPECT_EQ(next(*conn), "error: websocket: close 1000 (normal): stream ended");
  EXPECT_EQ(proxy.authorities().size(), 1u);
}

}  // namespace
}  // namespace pacelens::net
