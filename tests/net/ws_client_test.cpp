/*
 * Dials real loopback servers and checks what a WebSocket client hands to its caller: whole
 * messages, close reasons, error texts, time limits and the choice of proxy. Most tests script a
 * server, call WsDial and then drain the connection through next(), which turns messages and
 * failures alike into strings to compare. Proxy and certificate settings are read from the process
 * environment, so the fixture clears them around each test and a test sets them before it dials.
 */
#include "net/ws_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "loopback/tcp_server.h"
#include "loopback/web_server.h"
#include "net/ws_frame.h"
#include "tests/support/timing.h"
#include "tests/support/web_fixture.h"
#include "utils/format.h"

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
  // Deliberately tiny, so that longer messages take many reads: 100000 bytes need at least 14286
  // of them.
  uint8_t buf[7];
  while (true) {
    IoResult res = r->Read(buf);
    // Appended before the error is checked, because a read may return its last bytes together with
    // the end.
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) return out;
  }
}

class WsClientTest : public ::testing::Test {
 protected:
  // Cleared beforehand too, since a proxy set in the developer's own shell would reroute the
  // loopback dials.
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
    // An empty message still counts as a message and must not be taken for the end of the stream.
    EXPECT_EQ(next(*conn), "");
    EXPECT_EQ(next(*conn), "error: websocket: close 1000 (normal): stream ended");
    // The close reason sticks: asking again repeats it.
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
  // Leaves 8 of the 10 bytes unread; the next NextReader call has to skip them to reach the
  // following message.
  ASSERT_EQ(r->Read(two).n, 2u);
  EXPECT_EQ(next(*conn), "next");
}

TEST_F(WsClientTest, AbruptEndAndClose) {
  WsServer server(WsScript{{"only"}, false, WsScript::End::kAbrupt});
  std::unique_ptr<WsConn> conn;
  ASSERT_FALSE(WsDial(url(server), conn));
  EXPECT_EQ(next(*conn), "only");
  // No close frame arrived, so code 1006 is made up on the client's side.
  EXPECT_EQ(next(*conn), "error: websocket: close 1006 (abnormal closure): unexpected EOF");

  WsServer holding(WsScript{{"x"}, false, WsScript::End::kHold});
  ASSERT_FALSE(WsDial(url(holding), conn));
  conn->Close();
  // A second Close must do no harm. After it the local close is reported, even if "x" has already
  // arrived.
  conn->Close();
  EXPECT_EQ(next(*conn), "error: websocket: use of closed network connection");
}

TEST_F(WsClientTest, OversizedMessageFailsTheConnection) {
  WsServer server(WsScript{{std::string(1000, 'a'), std::string(1001, 'b')}});
  std::unique_ptr<WsConn> conn;
  WsDialOptions opts;
  // The limit is inclusive: 1000 bytes pass and 1001 fail.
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

// A server written frame by frame: a ping, a message in two fragments, then a close. The
// client answers the ping with a pong carrying its data, reads the message whole, and
// answers the close with the same code, each frame masked.
TEST_F(WsClientTest, AnswersPingsAndTheClose) {
  namespace asio = boost::asio;
  std::string sent;  // by the client after the upgrade, unmasked
  loopback::TcpServer server([&](asio::ip::tcp::socket& sock) {
    boost::system::error_code ec;
    asio::streambuf request;
    asio::read_until(sock, request, "\r\n\r\n", ec);
    const std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    // 19 is the length of the header name with its colon and space, so at points to the first
    // character of the key.
    const auto at = text.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = text.substr(at, text.find("\r\n", at) - at);
    // By frame: a final ping "hi", a non-final binary "ab", a final continuation "cd", and a close
    // whose five bytes are the code 0x03e9 (1001) and "bye". The literals are split where a
    // following letter such as a, b or c would otherwise be read as part of the hex escape.
    const std::string frames = std::string("\x89\x02hi") +
                               "\x02\x02"
                               "ab" +
                               "\x80\x02"
                               "cd" +
                               "\x88\x05\x03\xe9"
                               "bye";
    // The frames go out in the same write as the 101 response, so the client must keep whatever it
    // read past the end of the headers.
    asio::write(sock,
                asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             ws::AcceptKey(key) + "\r\n\r\n" + frames),
                ec);
    // Two masked frames of two bytes each: a pong, a close.
    uint8_t got[16];
    // Waits for all 16 bytes: each frame is 2 header bytes, 4 mask bytes and 2 payload bytes. If
    // the client sends fewer, sent stays empty and the last check fails.
    asio::read(sock, asio::buffer(got), ec);
    if (ec) return;
    for (int f = 0; f < 2; f++) {
      const uint8_t* frame = got + 8 * f;
      sent += Format("%d/%d:", frame[0], frame[1]);
      // The mask is at bytes 2 to 5 and the payload starts at 6, so XOR of the matching bytes
      // recovers the text.
      for (int i = 0; i < 2; i++) sent += char(frame[6 + i] ^ frame[2 + i]);
      sent += ' ';
    }
  });
  std::unique_ptr<WsConn> conn;
  ASSERT_FALSE(WsDial("ws://127.0.0.1:" + std::to_string(server.port()) + "/", conn));
  EXPECT_EQ(next(*conn), "abcd");
  EXPECT_EQ(next(*conn), "error: websocket: close 1001 (going away): bye");
  // Dropping the client first ends a handler still blocked in its read. The server is stopped
  // before sent is compared, because the handler's thread writes it.
  conn.reset();
  server.stop();
  EXPECT_EQ(sent, "138/130:hi 136/130:\x03\xe9 ");  // FIN+pong, FIN+close; both masked
}

TEST_F(WsClientTest, DialErrors) {
  std::unique_ptr<WsConn> conn;
  EXPECT_EQ(WsDial("wsx://127.0.0.1:1/a", conn).text(), "malformed ws or wss URL");
  const std::string refused = WsDial("ws://127.0.0.1:1/a", conn).text();
  // Only the prefix is compared, as the reason after it comes from the system.
  EXPECT_EQ(refused.rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << refused;
  loopback::HttpServer notWs([](const std::string&) { return loopback::Respond(404, "no"); });
  const std::string declined =
      WsDial("ws://127.0.0.1:" + std::to_string(notWs.port()) + "/", conn).text();
  EXPECT_FALSE(declined.empty());
  // None of the three failed dials may leave a connection behind.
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
  // The recorded authority proves that the dial went through the proxy and named the server as its
  // target.
  EXPECT_EQ(proxy.authorities(), std::vector<std::string>{authority});

  // NO_PROXY exempts the host; HTTPS_PROXY is not for ws.
  setenv("NO_PROXY", "127.0.0.0/8", 1);
  ASSERT_FALSE(WsDial(url(server), conn));
  unsetenv("NO_PROXY");
  unsetenv("http_proxy");
  setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
  ASSERT_FALSE(WsDial(url(server), conn));
  // Still the one entry from the first dial, so both later dials went direct.
  EXPECT_EQ(proxy.authorities().size(), 1u);

  // A proxy that is not there is an error, not a direct connection.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // The server itself is reachable, so a fallback to a direct connection would succeed and return
  // an empty text here.
  const std::string text = WsDial(url(server), conn).text();
  EXPECT_EQ(text.rfind("proxy: dial tcp 127.0.0.1:1: ", 0), 0u) << text;
}

TEST_F(WsClientTest, SecureThroughTheProxy) {
  test::TempDir dir;
  loopback::TlsFiles files = test::MakeTestCertificates(dir.path());
  WsServer server(WsScript{{"secure"}}, &files);
  test::ConnectProxy proxy;
  std::unique_ptr<WsConn> conn;

  // Dialled before the CA is set, which shows that the later success depends on SSL_CERT_FILE.
  EXPECT_EQ(WsDial(url(server, "wss"), conn).text(),
            "tls: failed to verify certificate: unable to get local issuer certificate");
  setenv("SSL_CERT_FILE", files.caCert.c_str(), 1);
  // Given without a scheme, a form that must be accepted as well.
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ASSERT_FALSE(WsDial(url(server, "wss"), conn));
  EXPECT_EQ(next(*conn), "secure");
  EXPECT_EQ(next(*conn), "error: websocket: close 1000 (normal): stream ended");
  // The failed first dial had no proxy set, so the single entry belongs to the second.
  EXPECT_EQ(proxy.authorities().size(), 1u);
}

}  // namespace
}  // namespace pacelens::net
