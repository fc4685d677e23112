// The built binary as a user runs it: exact standard error (date/time stripped) and the
// exit status of every path; option parsing; and a table of hostile servers that must
// each end within the time limit with the right line and status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "loopback/kmp_server.h"
#include "loopback/rtmp_server.h"
#include "loopback/tcp_server.h"
#include "loopback/web_server.h"
#include "tests/support/flv_fixture.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/silent_udp.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using testing::pacelensBinary;
using testing::RunningProgram;
using testing::runProgram;
using testing::stripLogHeaders;

// The banner goes to standard error with the log lines, and it ends in CR LF where the error lines
// end in a bare LF, so an exact comparison has to keep both endings.
const std::string kBanner = "pacelens v0.1.4 live stream timing inspector\r\n";

// The reset escape comes after the text and before the closing line feed. A text that itself ends
// in a line feed therefore leaves the escape alone on the next line: "refused\n" becomes
// "refused\n", the reset, "\n". Several expected lines below rely on this.
std::string errorLine(const std::string& text) { return "\33[31m[E] " + text + "\33[0m\n"; }

// Four separate log lines, each with its own colour and reset escapes, not one coloured block.
// Tests compare the whole text, so a change in wording or order shows up in all of them.
const std::string kUsage = errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv)") +
                           errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -an") +
                           errorLine("or") +
                           errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -vn");

const std::string kSupported = "the supported schemes are rtmp, rtmps, http, https, ws, wss, kmp";

// Runs the binary with the given arguments and waits for it to end. The path goes in front because
// argv[0] is the program itself, so callers pass just what a user would type after its name.
testing::RunResult run(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = 20s) {
  std::vector<std::string> argv{pacelensBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, limit);
}

// Options without a URL count as no URL, whether the value is a separate argument or joined by
// "=". The status is 2, for a wrong command line, and standard output stays empty.
TEST(Entry, NoUrlPrintsTheFourUsageLinesWithoutBanner) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--timeout", "5"}, {"--duration=3"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(stripLogHeaders(r.err), kUsage);
  }
}

// A URL that is present but cannot be played gives status 1, not the 2 of a wrong command line.
// The scheme is reported in lower case (FOO becomes foo), and a text without one is reported as
// "". The arguments after the URL do not change the outcome.
TEST(Entry, UnsupportedSchemeIsNamedAfterTheBanner) {
  struct Case {
    const char* url;
    std::string scheme;
  } cases[] = {
      {"srt://127.0.0.1:9000", "srt"}, {"FOO://127.0.0.1/live/s", "foo"}, {"plain-text", ""}};
  for (const Case& c : cases) {
    auto r = run({c.url, "-an", "extra"});
    EXPECT_EQ(r.exitCode, 1) << c.url;
    EXPECT_EQ(stripLogHeaders(r.err),
              kBanner + errorLine("unsupported scheme \"" + c.scheme + "\", " + kSupported))
        << c.url;
  }
}

// The parser's own reason follows the last colon and is not pinned down: the test compares the
// start up to that colon, and then the last five characters, which are the reset escape (four) and
// the line feed.
TEST(Entry, BadUrlIsReportedAfterTheBanner) {
  for (const char* url : {"%zz", "rtmp://[::1/live"}) {
    auto r = run({url});
    EXPECT_EQ(r.exitCode, 1);
    const std::string err = stripLogHeaders(r.err);
    const std::string want = kBanner + "\33[31m[E] url parse error, parse \"" + url + "\": ";
    EXPECT_EQ(err.substr(0, want.size()), want) << err;
    EXPECT_EQ(err.substr(err.size() - 5), "\33[0m\n");
  }
}

TEST(Entry, UrlWithEmptyQueryAndFragmentDoesNotCrash) {
  // Boost.URL 1.81 crashes when iterating the params of such a URL. Port 1 refuses.
  auto r = run({"rtmp://127.0.0.1:1/live/s?#f"});
  // The error text quotes the URL as it was typed, with its empty query and fragment, and ends in
  // a line feed of its own, so the reset escape lands on the following line.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(stripLogHeaders(r.err),
            kBanner + errorLine("rtmp play rtmp://127.0.0.1:1/live/s?#f error, error connecting:"
                                "dial tcp 127.0.0.1:1: connect: connection refused\n"));
}

TEST(Entry, HelpPrintsTheUsageAndVersionTheBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Help and version win over everything else on the line. The unusable value "x" after -h is not
  // complained about, and --version with a URL prints the banner alone, without the connection
  // error that port 1 would cause.
  const Case cases[] = {
      {{"-h"}, kUsage},
      {{"-h", "--timeout", "x"}, kUsage},
      {{"--version"}, kBanner},
      {{"--version", "rtmp://127.0.0.1:1/live/s"}, kBanner},
      {{"--timeout", "3", "--version"}, kBanner},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(stripLogHeaders(r.err), c.err) << c.args[0];
  }
  // --help adds every option to the usage lines.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--help", "-an"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    const std::string err = stripLogHeaders(r.err);
    // This has to be an ASSERT: if the output were shorter than the usage text, the substr below
    // would throw instead of failing with a readable message.
    ASSERT_EQ(err.substr(0, kUsage.size()), kUsage);
    // The cut takes the line feed that ends the usage text with it. Since every search below
    // starts with "\n", the list must bring its own line feed before its first option.
    const std::string list = err.substr(kUsage.size());
    for (const char* option : {"\n  -h ", "\n  --help ", "\n  --version ", "\n  --timeout SECONDS ",
                               "\n  --duration SECONDS ", "\n  -an ", "\n  -vn "}) {
      // The two spaces before a name and the space after it keep a short name from being found
      // inside a longer one: "-h" does not match within "--help".
      EXPECT_NE(list.find(option), std::string::npos) << option << " in\n" << list;
    }
  }
}

// A wrong command line prints no banner: the line naming the option comes first, then the usage,
// with status 2.
TEST(Entry, BadOptionsAreNamedBeforeTheUsageLines) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Names are case-sensitive, and -an is unknown before the URL although it is accepted after it.
  // An option that takes a value takes the next argument even if that starts with a dash, so
  // "--duration -1" complains about the value "-1" and not about an option -1. Zero and nan are
  // refused as well as text.
  const Case cases[] = {
      {{"--foo", "rtmp://127.0.0.1/live/s"}, "unknown option --foo"},
      {{"--timeout", "2", "--HELP", "rtmp://127.0.0.1/live/s"}, "unknown option --HELP"},
      // Only whole option names count: this is not -h.
      {{"-help"}, "unknown option -help"},
      {{"-an", "rtmp://127.0.0.1/live/s"}, "unknown option -an"},
      {{"--timeout"}, "--timeout: 1 required SECONDS missing"},
      {{"--timeout", "abc", "rtmp://127.0.0.1/live/s"},
       "--timeout: \"abc\" is not a number of seconds above 0"},
      {{"--timeout=0", "rtmp://127.0.0.1/live/s"},
       "--timeout: \"0\" is not a number of seconds above 0"},
      {{"--duration", "-1", "rtmp://127.0.0.1/live/s"},
       "--duration: \"-1\" is not a number of seconds above 0"},
      {{"--duration", "nan", "rtmp://127.0.0.1/live/s"},
       "--duration: \"nan\" is not a number of seconds above 0"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(stripLogHeaders(r.err), errorLine(c.line) + kUsage);
  }
}

// An option of a mode given without that mode is refused before anything plays.
TEST(Entry, AModesOptionWithoutItsModeIsRefused) {
  // Nothing listens on port 1, so an option wrongly let through would end in a refused connection
  // and status 1. Status 2 shows that the run stopped at the command line.
  const std::string url = "rtmp://127.0.0.1:1/live/s";
  // Having some mode is not enough, it must be the option's own: --ramp is refused with --watch
  // just as it is without any mode, and --audio is refused with --load.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--ramp", "10", url}, "--ramp applies to --load only"},
      {{"--watch", "--ramp", "10", url}, "--ramp applies to --load only"},
      {{"--codec", "hevc", url}, "--codec applies to --publish only"},
      {{"--load", "2", "--audio", "opus", url}, "--audio applies to --publish only"},
      {{"--interval", "5", url}, "--interval does not apply to a single play"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------------------------
// Hostile servers, each played with --timeout 2.

constexpr auto kLimit = 2s;
// Generous: the runs share the machine with a parallel ctest, under ASan too.
constexpr auto kMargin = 5s;

using Socket = boost::asio::ip::tcp::socket;

// Reads an HTTP request's header block.
void readRequest(Socket& sock) {
  boost::asio::streambuf buf;
  boost::system::error_code ec;
  // With the error_code overload, a player that leaves early ends the read quietly. The overload
  // without it would throw inside the server's handler.
  boost::asio::read_until(sock, buf, "\r\n\r\n", ec);
}

// Blocks until every byte is handed to the kernel or the write fails. The failure is dropped, so a
// player that has already gone does not turn into an exception in the handler.
void writeAll(Socket& sock, const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(sock, boost::asio::buffer(bytes), ec);
}

// A TCP port whose listener never accepts and whose queue is full: the kernel drops
// further SYNs, as a filtered host does, and a connect waits for the kernel's time-out.
class SynDroppingPort {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, then uses up the listen queue
  // with connections of its own. The order matters: the port must be read back before the connects
  // below can aim at it.
  SynDroppingPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    // Overwrites addr with the bound address. Until here its port is 0, and the connects in the
    // loop reuse the same structure.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue: connect until one connect is left waiting.
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, because the connect that finds the queue full would otherwise hang here
      // until the kernel gives up.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // Stored before the outcome is known, so the destructor closes the waiting socket as well as
      // the connected ones. They all stay open for as long as the object lives.
      clients_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      // A poll result of 0 means the socket did not become writable within 200 ms: its connect is
      // still waiting, so the queue is full. Any other result moves on to the next try, up to 16
      // in all.
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~SynDroppingPort() {
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // False if none of the 16 connects was left waiting. Callers must check it, since a connect to
  // such a port could still succeed.
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  bool full_ = false;
};

const std::string kFlvHeader = test::FlvHeader();
// A small whole tag for servers that need to send some data. Its first bytes also serve as a tag
// that was cut off.
const std::string kOneTag = test::FlvTag(18, 0, std::string(20, 'm'));

// One row of the table: how to set up a misbehaving server, and exactly how the player must report
// it. Building a row starts nothing; the server comes up when the test calls start.
struct Hostile {
  const char* name;
  // Starts the server and gives the URL to play; the server lives in `keep`.
  std::function<std::string(std::shared_ptr<void>& keep)> start;
  std::string line;  // the error line, with URL for the URL the server gave
  // In this table 1 means that playing never began, 3 that it broke off after it had begun, and 0
  // that the stream ended normally.
  int status;
  bool timesOut;  // the end comes from the limit: it must come within it plus the margin
};

std::string replaceUrl(std::string text, const std::string& url) {
  const size_t at = text.find("URL");
  if (at != std::string::npos) text.replace(at, 3, url);
  return text;
}

std::string http(uint16_t port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/live/s.flv";
}

std::shared_ptr<loopback::TcpServer> tcpServer(loopback::TcpServer::Handler handler) {
  return std::make_shared<loopback::TcpServer>(std::move(handler));
}

// Moves the started server into a shared pointer so that a row can put it in its keep slot. A
// failed start is recorded as a test failure here, with the error's text.
std::shared_ptr<loopback::RtmpServer> rtmpServer(loopback::RtmpServer::Handler handler) {
  auto [server, err] = loopback::RtmpServer::Start(std::move(handler));
  EXPECT_FALSE(err) << err.text();
  return std::shared_ptr<loopback::RtmpServer>(std::move(server));
}

// Holds an RTMP connection without a word until the player goes.
void holdSilent(loopback::RtmpServerConn& c) {
  // What arrives is thrown away. Reading is how the handler notices that the player has closed:
  // the read then returns an error, which is the way out of the loop.
  uint8_t b[512];
  while (!c.conn().Read(b).err) {
  }
}

// Built on the first call and kept for the rest of the program. The lines are compared exactly,
// including their small differences: the rtmp failures before playing end in a line feed, and the
// http and ws read errors have no space after the comma.
const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> table = {
      {"rtmp: SYNs dropped",
       [](std::shared_ptr<void>& keep) {
         auto s = std::make_shared<SynDroppingPort>();
         // If the queue were not full, the connect would succeed and the player would time out in
         // a later stage, so the row would fail with a misleading line. This names the real cause.
         EXPECT_TRUE(s->full()) << "the listen queue did not fill";
         keep = s;
         return "rtmp://127.0.0.1:" + std::to_string(s->port()) + "/live/s";
       },
       "rtmp play URL error, timed out after 2 s waiting for the connection\n", 1, true},
      {"rtmp: accepts and says nothing",
       [](std::shared_ptr<void>& keep) {
         auto s = tcpServer(loopback::TcpServer::drain);
         keep = s;
         return "rtmp://127.0.0.1:" + std::to_string(s->port()) + "/live/s";
       },
       "rtmp play URL error, timed out after 2 s waiting for the RTMP handshake\n", 1, true},
      {"rtmps: accepts and says nothing",
       [](std::shared_ptr<void>& keep) {
         // The same server as in the row above. Over rtmps the TLS handshake comes before any RTMP
         // byte, so the silence is blamed on a different stage.
         auto s = tcpServer(loopback::TcpServer::drain);
         keep = s;
         return "rtmps://127.0.0.1:" + std::to_string(s->port()) + "/live/s";
       },
       "rtmp play URL error, timed out after 2 s waiting for the TLS handshake\n", 1, true},
      {"rtmp: answers the handshake, then nothing",
       [](std::shared_ptr<void>& keep) {
         // This handler never calls serveUntilPlaying, so the play does not begin and the status
         // is 1. The next row does call it and then falls silent in the same way, which gives 3.
         auto s = rtmpServer(holdSilent);
         keep = s;
         return s->url("live/s");
       },
       "rtmp play URL error, timed out after 2 s waiting for the RTMP handshake\n", 1, true},
      {"rtmp: plays, then nothing",
       [](std::shared_ptr<void>& keep) {
         auto s = rtmpServer([](loopback::RtmpServerConn& c) {
           if (c.serveUntilPlaying()) return;
           holdSilent(c);
         });
         keep = s;
         return s->url("live/s");
       },
       "rtmp ReadMessage error, timed out after 2 s waiting for data", 3, true},
      {"rtmp: NetStream.Play.Stop, then nothing",
       [](std::shared_ptr<void>& keep) {
         // The wait and the error line are the same as in the row above, but the status is 0: once
         // the server has announced the stop, silence counts as the end of the stream. The player
         // still waits out its limit.
         auto s = rtmpServer([](loopback::RtmpServerConn& c) {
           if (c.serveUntilPlaying()) return;
           (void)c.session().respStopPlay();
           holdSilent(c);
         });
         keep = s;
         return s->url("live/s");
       },
       "rtmp ReadMessage error, timed out after 2 s waiting for data", 0, true},
      {"rtmp: ends the stream cleanly",
       [](std::shared_ptr<void>& keep) {
         auto s = rtmpServer([](loopback::RtmpServerConn& c) {
           if (c.serveUntilPlaying()) return;
           const std::string flv = test::FlvStream({{18, 0, 30}, {9, 0, 40}, {8, 0, 7}});
           (void)c.sendFlv({reinterpret_cast<const uint8_t*>(flv.data()), flv.size()});
           c.finishPlay(300ms);  // then close: the player sees the end of the stream
         });
         keep = s;
         return s->url("live/s");
       },
       "rtmp ReadMessage error, EOF", 0, false},
      {"http: SYNs dropped",
       [](std::shared_ptr<void>& keep) {
         auto s = std::make_shared<SynDroppingPort>();
         EXPECT_TRUE(s->full()) << "the listen queue did not fill";
         keep = s;
         return http(s->port());
       },
       "http-flv play error, timed out after 2 s waiting for the connection", 1, true},
      {"http: accepts and never sends headers",
       [](std::shared_ptr<void>& keep) {
         auto s = tcpServer(loopback::TcpServer::drain);
         keep = s;
         return http(s->port());
       },
       "http-flv play error, timed out after 2 s waiting for the response headers", 1, true},
      {"https: accepts and says nothing",
       [](std::shared_ptr<void>& keep) {
         auto s = tcpServer(loopback::TcpServer::drain);
         keep = s;
         return http(s->port(), "https");
       },
       "http-flv play error, timed out after 2 s waiting for the TLS handshake", 1, true},
      {"http: 200 and the FLV header, then nothing",
       [](std::shared_ptr<void>& keep) {
         // The response headers and the FLV header do arrive, so the player is already reading the
         // stream when the silence starts. That makes it status 3 and "waiting for data", unlike
         // the server above that sends no headers.
         auto s = std::make_shared<loopback::HttpServer>([](const std::string&) {
           return loopback::HttpReply{{"HTTP/1.1 200 OK\r\n\r\n" + kFlvHeader}, 0ms, true};
         });
         keep = s;
         return http(s->port());
       },
       "http/ws-flv ReadMessage error,timed out after 2 s waiting for data", 3, true},
      {"http: 404",
       [](std::shared_ptr<void>& keep) {
         // The error quotes the URL in the middle of its text, where replaceUrl fills in the real
         // port. The answer comes at once, so the row has no lower bound on its time.
         auto s = std::make_shared<loopback::HttpServer>(
             [](const std::string&) { return loopback::Respond(404, "not here"); });
         keep = s;
         return http(s->port());
       },
       "http-flv play error, GET \"URL\": 404 Not Found", 1, false},
      {"http: resets mid-stream",
       [](std::shared_ptr<void>& keep) {
         auto s = tcpServer([](Socket& sock) {
           readRequest(sock);
           // One whole tag and then five bytes of the next, fewer than the 11 of an FLV tag
           // header, so the player is in the middle of a tag when the connection breaks.
           writeAll(sock, "HTTP/1.1 200 OK\r\n\r\n" + kFlvHeader + kOneTag + kOneTag.substr(0, 5));
           // Time for the player to take the headers: a reset drops what it has not read.
           std::this_thread::sleep_for(1s);
           boost::system::error_code ec;
           // Must be set before the close. An ordinary close would send a FIN, and the player
           // would see the data end instead of "Connection reset by peer".
           sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
           sock.close(ec);  // an abortive close: RST
         });
         keep = s;
         return http(s->port());
       },
       "http/ws-flv ReadMessage error,Connection reset by peer", 3, false},
      {"http: ends the stream cleanly",
       [](std::shared_ptr<void>& keep) {
         auto s = std::make_shared<loopback::HttpServer>([](const std::string&) {
           return loopback::Respond(200, kFlvHeader + kOneTag + kOneTag);
         });
         keep = s;
         return http(s->port());
       },
       "http/ws-flv ReadMessage error,EOF", 0, false},
      {"ws: SYNs dropped",
       [](std::shared_ptr<void>& keep) {
         auto s = std::make_shared<SynDroppingPort>();
         EXPECT_TRUE(s->full()) << "the listen queue did not fill";
         keep = s;
         return http(s->port(), "ws");
       },
       "websocket-flv play error, timed out after 2 s waiting for the connection", 1, true},
      {"ws: accepts and says nothing",
       [](std::shared_ptr<void>& keep) {
         auto s = tcpServer(loopback::TcpServer::drain);
         keep = s;
         return http(s->port(), "ws");
       },
       "websocket-flv play error, timed out after 2 s waiting for the WebSocket upgrade", 1, true},
      {"ws: never upgrades",
       [](std::shared_ptr<void>& keep) {
         // The stage reported is the same as for the server above that says nothing at all: from
         // the player's side both are an upgrade without an answer.
         loopback::WsScript script;
         script.stallHandshake = true;
         auto s = std::make_shared<loopback::WsServer>(script);
         keep = s;
         return http(s->port(), "ws");
       },
       "websocket-flv play error, timed out after 2 s waiting for the WebSocket upgrade", 1, true},
      {"ws: upgrades, sends the header, then nothing",
       [](std::shared_ptr<void>& keep) {
         loopback::WsScript script{{kFlvHeader, kOneTag}};
         // Without this the script ends the stream with close code 1000, as in the next row, and
         // the player would stop at once with status 0.
         script.end = loopback::WsScript::End::kHold;
         auto s = std::make_shared<loopback::WsServer>(script);
         keep = s;
         return http(s->port(), "ws");
       },
       "http/ws-flv ReadMessage error,timed out after 2 s waiting for data", 3, true},
      {"ws: ends the stream with close 1000",
       [](std::shared_ptr<void>& keep) {
         auto s = std::make_shared<loopback::WsServer>(loopback::WsScript{{kFlvHeader, kOneTag}});
         keep = s;
         return http(s->port(), "ws");
       },
       "http/ws-flv ReadMessage error,websocket: close 1000 (normal): stream ended", 0, false},
      {"kmp: a UDP port that swallows everything",
       [](std::shared_ptr<void>& keep) {
         // UDP has no connection to wait for, so the first stage that can time out is the wait for
         // the KMP reply. The socket is open and takes the datagrams, so nothing comes back to say
         // the port is unreachable.
         auto s = std::make_shared<testing::SilentUdpPort>();
         keep = s;
         return "kmp://127.0.0.1:" + std::to_string(s->port()) + "/live/s";
       },
       "kmp play error, timed out after 2 s waiting for the KMP reply", 1, true},
      {"kmp: replies, then nothing",
       [](std::shared_ptr<void>& keep) {
         auto s = std::make_shared<loopback::KmpServer>(loopback::KmpServerOptions{.silent = true});
         // Start returns an error, so false means success. serveUntilPlaying and sendTag are
         // tested the same way in the handlers.
         EXPECT_FALSE(s->Start());
         keep = s;
         return "kmp://127.0.0.1:" + std::to_string(s->port()) + "/live/s";
       },
       "kmp ReadMessage error, timed out after 2 s waiting for data", 3, true},
      {"kmp: ends the stream cleanly",
       [](std::shared_ptr<void>& keep) {
         auto s = std::make_shared<loopback::KmpServer>(
             loopback::KmpServerOptions{.generatedFrames = 3});
         EXPECT_FALSE(s->Start());
         keep = s;
         return "kmp://127.0.0.1:" + std::to_string(s->port()) + "/live/s";
       },
       "kmp ReadMessage error, EOF", 0, false},
  };
  return table;
}

// The error lines of a run (between "[E] " and the reset escape; a line's own trailing
// line feed kept).
std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> out;
  const std::string text = stripLogHeaders(err);
  // Traced on "\33[31m[E] EOF\33[0m\n": the marker is found at 5, the text starts at 9, the reset
  // is at 12, and "EOF" is kept. The next search goes on from the start of that text.
  for (size_t at = text.find("[E] "); at != std::string::npos; at = text.find("[E] ", at)) {
    at += 4;
    // If the reset is missing, end is npos and the substr below takes the rest of the output, so a
    // truncated line still shows up in the comparison.
    const size_t end = text.find("\33[0m", at);
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Runs the table in batches: servers start on the test's thread, each player runs on a thread of
// its own, and the results are checked after all batches are done. One row's failure thus does not
// keep the others from being reported.
TEST(Entry, HostileServersEndWithinTheLimit) {
  const std::vector<Hostile> table = hostiles();
  struct Outcome {
    std::string url;
    testing::RunResult r;
    std::chrono::milliseconds took{};
  };
  // Given its full size before any thread starts, because each thread writes through a reference
  // to its own element. Growing the vector later would leave those references dangling.
  std::vector<Outcome> outcomes(table.size());
  // Each case mostly waits out its limit, so a few run side by side; not all at once, so
  // that their start-up under a sanitizer on a small machine stays inside the margin.
  constexpr size_t kAtOnce = 4;
  // The 22 rows make six batches: rows 0 to 3, 4 to 7 and so on, and a last one of two rows, where
  // the min stops at the end of the table.
  for (size_t first = 0; first < table.size(); first += kAtOnce) {
    const size_t end = std::min(table.size(), first + kAtOnce);
    // Holds the batch's servers until the end of this pass. The join below comes first, so no
    // server goes away while a player still uses it.
    std::vector<std::shared_ptr<void>> servers(end - first);
    std::vector<std::thread> runs;
    for (size_t i = first; i < end; ++i) {
      outcomes[i].url = table[i].start(servers[i - first]);
      // Captures the element itself and not i, which the loop changes while the thread is running.
      runs.emplace_back([&outcome = outcomes[i]] {
        const auto start = std::chrono::steady_clock::now();
        // The 30 s is the harness's own limit, far above the 7 s allowed below. A run that is
        // merely slow is still measured and reported with its time, and timedOut stands for a real
        // hang.
        outcome.r = run({"--timeout", "2", outcome.url}, 30s);
        outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      });
    }
    for (std::thread& t : runs) t.join();
  }
  for (size_t i = 0; i < table.size(); ++i) {
    const Hostile& h = table[i];
    const Outcome& o = outcomes[i];
    std::printf("%-48s %6lld ms, status %d\n", h.name, static_cast<long long>(o.took.count()),
                o.r.exitCode);
    EXPECT_FALSE(o.r.timedOut) << h.name;
    EXPECT_EQ(o.r.exitCode, h.status) << h.name << "\n" << o.r.err;
    // Compares the whole list, so a second error line fails the row just as a wrong or missing one
    // does.
    EXPECT_EQ(errorLines(o.r.err), std::vector<std::string>{replaceUrl(h.line, o.url)}) << h.name;
    EXPECT_LT(o.took, kLimit + kMargin) << h.name;
    if (h.timesOut) {
      // Without this lower bound, a player that gave up at once but printed the time-out line
      // would pass. The 100 ms allows for small differences between the two clocks' starting
      // points.
      EXPECT_GE(o.took, kLimit - 100ms) << h.name << ": ended before its limit";
    }
  }
}

TEST(Entry, DurationEndsALivePlayCleanly) {
  // A live HTTP body and a live KMP stream that never end by themselves.
  loopback::HttpServer httpServer([](const std::string&) {
    // Shared, because the callback below goes on counting after this handler has returned. Each
    // request gets a counter of its own.
    auto sent = std::make_shared<int>(0);
    loopback::HttpReply reply{{"HTTP/1.1 200 OK\r\n\r\n" + kFlvHeader}};
    reply.more = [sent](std::string& piece, const loopback::ClientGone&) {
      std::this_thread::sleep_for(20ms);
      // Timestamps run 0, 20, 40 and so on, one tag per 20 ms of real time. The 5000 tags last
      // about 100 s, so within the 1 s duration the stream cannot end by itself.
      piece = test::FlvTag(18, uint32_t(20 * (*sent)++), std::string(10, 'x'));
      return *sent < 5000;
    };
    return reply;
  });
  loopback::KmpServer kmpServer({.tagSource =
                                     [] {
                                       // A new counter each time the source is asked for, so a
                                       // stream starts again at timestamp 0. Its tags match the
                                       // HTTP ones in type, size and spacing.
                                       auto n = std::make_shared<uint32_t>(0);
                                       return [n](flv::Tag& tag) {
                                         tag = flv::Tag(18, 20 * (*n)++,
                                                        std::vector<uint8_t>(10, 'x'));
                                         return *n < 5000;
                                       };
                                     },
                                 .paced = true});
  ASSERT_FALSE(kmpServer.Start());
  for (const std::string& url :
       {http(httpServer.port()), "kmp://127.0.0.1:" + std::to_string(kmpServer.port()) + "/l/s"}) {
    const auto start = std::chrono::steady_clock::now();
    // Data comes every 20 ms, so the 5 s time-out does not fire and the duration is what ends the
    // run.
    auto r = run({"--duration", "1", "--timeout", "5", url}, 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0) << url << "\n" << r.err;
    // Reaching the duration is not an error: the list must be empty, unlike in the hostile table,
    // where even a clean end prints its EOF line.
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{}) << url;
    // Shows that tags were really played, since a run that sat idle for a second and left with
    // status 0 would satisfy the other checks.
    EXPECT_NE(r.err.find("type=metadata"), std::string::npos) << url;
    EXPECT_GE(took, 1s) << url;
    EXPECT_LT(took, 1s + kMargin) << url;
  }
  // The KMP session said goodbye with its closing frame.
  EXPECT_TRUE(
      kmpServer.WaitFor([](const auto& s) { return s.size() == 1 && s[0].closingFrame; }, 5s));
}

// ---------------------------------------------------------------------------------
// Lines come out in batches while the transport holds unread data, and before it waits.

// Holds a server's stream until the test opens it (or the limit passes).
class Gate {
 public:
  // A gate does not close again: once open, every later wait returns immediately. The flag is set
  // under the lock so that a thread about to wait cannot miss the notification.
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers both a gate opened before the wait began and a spurious wake-up. The
    // result is dropped, so callers go on in the same way whether the gate opened or the limit
    // passed.
    cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// How long a server holds its stream at most, and how long the test looks for the lines.
constexpr auto kHold = 20s;
// Has to stay below kHold: lines that come out only when the gate gives up at 20 s are then too
// late for a look that ends at 10 s.
constexpr auto kSeen = 10s;

// A few audio tags sent back to back, so the player has more than one in hand at once;
// the last one (dts 69, 77 bytes) is what the test looks for.
std::vector<flv::Tag> burstTags() {
  std::vector<flv::Tag> tags;
  for (uint32_t i = 0; i < 4; ++i) {
    // Timestamps are 0, 23, 46 and 69; the first three bodies have 20 bytes and the last has 77.
    // Seeing 69 with 77 therefore proves that the end of the burst was printed, not just its
    // beginning.
    std::vector<uint8_t> body(i == 3 ? 77 : 20, 0x21);
    body[0] = 0xAF;
    body[1] = 0x01;
    tags.emplace_back(8, 23 * i, std::move(body));
  }
  return tags;
}

// The tag as bytes of an FLV file, for the http and ws servers. The rtmp and kmp servers take the
// flv::Tag itself and do their own framing.
std::string tagBytes(const flv::Tag& t) {
  return test::FlvTag(t.type, t.timestamp, std::string(t.data.begin(), t.data.end()));
}

TEST(Entry, LinesOfALiveStreamShowBeforeItWaitsForMore) {
  // The server holds the stream after the burst until the test has seen its lines; a
  // run whose lines waited for more data would only show them when the gate's own limit
  // opened it.
  const std::vector<flv::Tag> tags = burstTags();
  std::string burst;
  for (const flv::Tag& t : tags) burst += tagBytes(t);

  // The label is the prefix of the player's lines on standard error. It is not the scheme: http
  // and ws share one.
  struct Case {
    const char* name;
    const char* label;
    std::function<std::string(std::shared_ptr<Gate>, std::shared_ptr<void>&)> start;
  };
  const std::vector<Case> cases = {
      {"http", "http/ws-flv",
       [&](std::shared_ptr<Gate> gate, std::shared_ptr<void>& keep) {
         // Copies the burst and the gate into the handler, which runs while the test is doing
         // something else.
         auto s = std::make_shared<loopback::HttpServer>([=](const std::string&) {
           loopback::HttpReply reply{{"HTTP/1.1 200 OK\r\n\r\n" + kFlvHeader + burst}};
           // Asked for more once the burst is out. It blocks on the gate and then returns false
           // without a piece, which ends the body cleanly.
           reply.more = [gate](std::string&, const loopback::ClientGone&) {
             gate->wait(kHold);
             return false;
           };
           return reply;
         });
         keep = s;
         return http(s->port());
       }},
      {"ws", "http/ws-flv",
       [&](std::shared_ptr<Gate> gate, std::shared_ptr<void>& keep) {
         loopback::WsScript script;
         script.stream = [=] {
           auto next = std::make_shared<size_t>(0);
           // Messages go out one per call: call 1 sends the FLV header, calls 2 to 5 the four
           // tags, and call 6 finds next at 5, above the 4 tags, and waits at the gate.
           return [=](std::string& message) {
             if (*next > tags.size()) {
               gate->wait(kHold);
               return false;
             }
             message = *next == 0 ? kFlvHeader : tagBytes(tags[*next - 1]);
             ++*next;
             return true;
           };
         };
         auto s = std::make_shared<loopback::WsServer>(script);
         keep = s;
         return "ws://127.0.0.1:" + std::to_string(s->port()) + "/live/s.flv";
       }},
      {"rtmp", "rtmp",
       [&](std::shared_ptr<Gate> gate, std::shared_ptr<void>& keep) {
         auto s = rtmpServer([=](loopback::RtmpServerConn& c) {
           if (c.serveUntilPlaying()) return;
           for (const flv::Tag& t : tags) {
             // A send error means that the player has gone, so the handler leaves without waiting
             // at the gate.
             if (c.sendTag(t)) return;
           }
           gate->wait(kHold);
           c.finishPlay();
         });
         keep = s;
         return s->url();
       }},
      {"kmp", "kmp",
       [&](std::shared_ptr<Gate> gate, std::shared_ptr<void>& keep) {
         auto s = std::make_shared<loopback::KmpServer>(
             loopback::KmpServerOptions{.tagSource =
                                            [=] {
                                              auto next = std::make_shared<size_t>(0);
                                              return [=](flv::Tag& tag) {
                                                // No FLV header is sent here, so the index counts
                                                // tags alone and the wait comes at 4, not at 5 as in
                                                // the ws case.
                                                if (*next == tags.size()) {
                                                  gate->wait(kHold);
                                                  return false;
                                                }
                                                tag = tags[(*next)++];
                                                return true;
                                              };
                                            },
                                        // Unpaced, the server gathers tags into bigger writes.
                                        .paced = true,
                                        .linger = 2s});
         EXPECT_FALSE(s->Start());
         keep = s;
         return "kmp://127.0.0.1:" + std::to_string(s->port()) + "/live/s";
       }},
  };
  for (const Case& c : cases) {
    // A new gate for every case, because one that has been opened would let the next server end
    // its stream right away.
    auto gate = std::make_shared<Gate>();
    // Declared before the program, so on an early return from a failed ASSERT the program is
    // destroyed first and its server after it.
    std::shared_ptr<void> server;
    const std::string url = c.start(gate, server);
    // The 25 s time-out is longer than the 20 s the gate can hold, so the silence cannot end the
    // run as an error. With --json the same tags also go to standard output, which is checked
    // separately.
    RunningProgram program({pacelensBinary(), "--json", "--timeout", "25", url});
    ASSERT_TRUE(program.started()) << c.name;
    const std::string line = std::string(c.label) + " type=audio pts=69 dts=69 size=77";
    EXPECT_TRUE(program.waitForErr(line, kSeen)) << c.name;
    EXPECT_TRUE(program.waitForOut(R"("dts":69,"pts":69,"size":77)", kSeen)) << c.name;
    // Reached even when the lines were not seen, because the checks above are EXPECTs. The server
    // is then released at once and the run can end.
    gate->open();
    const testing::RunResult r = program.finish(30s);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
  }
}

// The signal mask of every thread of a process but its main one: SigBlk of
// /proc/PID/task/TID/status, one bit per signal (bit n-1 for signal n).
std::vector<uint64_t> otherThreadsBlockedSignals(pid_t pid) {
  std::vector<uint64_t> masks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The main thread's TID equals the process ID, so this skips exactly that one.
    if (entry.path().filename() == std::to_string(pid)) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // Skips the 7 characters of "SigBlk:"; stoull passes over the white space after them and
      // reads the rest as hexadecimal. A thread that ends between the listing and the read gives
      // no mask.
      if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
  }
  return masks;
}

// The modes that end at SIGINT or SIGTERM take them on the one thread that waits for
// them. A thread that leaves them unblocked (the metrics server's, started before the
// mask was set) would take a signal while the waiter is between waits, and the
// default action would kill the process instead of ending the run cleanly.
TEST(Entry, OnlyTheWaitingThreadTakesTheStopSignals) {
  // Plays against this port get no reply, so the process is still running, with its threads in
  // place, when its masks are read.
  testing::SilentUdpPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string play = "kmp://127.0.0.1:" + std::to_string(silent.port()) + "/live/s";
  // An RTMP port that takes the connection and never answers the handshake.
  uint16_t port = 0;
  // The connection is completed by the kernel and never accepted, so a publisher stays in its
  // handshake. ListenOnLoopback writes the port it got into its second argument.
  const int listener = testing::ListenOnLoopback(8, port);
  ASSERT_GE(listener, 0);
  const std::string publish = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";

  const std::vector<std::vector<std::string>> modes = {
      {"--watch", play},
      {"--load", "2", play},
      {"--compare", play, play},
      {"--publish", publish, play},
      {"--publish", publish, "--watch", play},
  };
  // SIGINT is 2 and SIGTERM is 15 on Linux, so bits 1 and 14 are set and the mask is 0x4002.
  constexpr uint64_t kStopSignals = (uint64_t(1) << (SIGINT - 1)) | (uint64_t(1) << (SIGTERM - 1));
  for (const auto& mode : modes) {
    std::vector<std::string> argv{pacelensBinary(), "--metrics", "127.0.0.1:0", "--timeout", "30"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    RunningProgram p(argv);
    ASSERT_TRUE(p.started());
    // The threads must exist before they can be listed. This line in the log shows that the
    // metrics server, one of those to be checked, is up.
    ASSERT_TRUE(p.waitForErr("metrics: serving /metrics", test::kHangGuard)) << mode[0];
    const std::vector<uint64_t> masks = otherThreadsBlockedSignals(p.pid());
    // With no masks at all the loop below would pass without having checked anything.
    EXPECT_FALSE(masks.empty()) << mode[0];
    for (uint64_t mask : masks) {
      // Both bits must be set: a thread that blocks just one of the two signals could still be
      // handed the other.
      EXPECT_EQ(mask & kStopSignals, kStopSignals) << mode[0] << " " << mode[1];
    }
    ::kill(p.pid(), SIGTERM);
    // An exit of its own (a publisher stopped before it started gives 1), not a kill.
    EXPECT_GE(p.finish(test::kHangGuard).exitCode, 0) << mode[0] << " " << mode[1];
  }
  ::close(listener);
}

}  // namespace
}  // namespace pacelens
