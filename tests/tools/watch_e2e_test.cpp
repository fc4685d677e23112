// pacelens --watch as a user runs it: the built binary against the bundled stream source
// (in this process, so the test can stop and restart it), with its log in a file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_conn.h"
#include "tests/support/peer_process.h"
#include "tests/support/probe_lines.h"
#include "tests/support/silent_udp.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tools/pacelens-source/relay.h"
#include "tools/pacelens-source/source.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls until done holds, at most limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Polls the log until pred holds for its text, at most limit.
bool waitLog(const std::string& path, const std::function<bool(const std::string&)>& pred,
             std::chrono::milliseconds limit) {
  return waitUntil([&] { return pred(test::readText(path)); }, limit);
}

// The port of "metrics: serving /metrics on port N" in the log, 0 before it.
uint16_t metricsPort(const std::string& log) {
  const std::string key = "serving /metrics on port ";
  const size_t at = log.find(key);
  return at == std::string::npos ? 0 : uint16_t(std::stoi(log.substr(at + key.size())));
}

std::string tempDir() {
  char tmpl[] = "/tmp/pacelens-watch-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "/tmp";
}

// The server that start() gives. Ports just given up may take a moment to be free again:
// a few tries.
template <typename Start>
auto startRetrying(const Start& start) -> std::decay_t<decltype(start().first)> {
  Error err;
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto [server, startErr] = start();
    if (!startErr) return std::move(server);
    err = startErr;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << err.text();
  return nullptr;
}

// The source on the given ports (0: free ones).
std::unique_ptr<source::Source> startSource(source::Ports ports) {
  return startRetrying([&] {
    source::SourceOptions options;
    options.stream = source::Stream::Generated(0);
    options.ports = ports;
    return source::Source::Start(std::move(options));
  });
}

std::unique_ptr<source::Relay> startRelay(source::Ports ports) {
  return startRetrying([&] { return source::Relay::Start({.ports = ports}); });
}

TEST(WatchE2E, StreamsComeUpReportEachIntervalGoDownWithTheSourceAndComeBack) {
  std::unique_ptr<source::Source> src = startSource({0, 0, 0, 0});
  ASSERT_TRUE(src);
  const source::Ports ports = src->ports();
  const std::string host = "127.0.0.1:";
  // Credentials and a stream key that must never be printed.
  const std::string rtmp =
      "rtmp://watcher:pa55word@" + host + std::to_string(ports.rtmp) + "/live/cam1?key=s3cr3tkey";
  const std::string ws = "ws://" + host + std::to_string(ports.ws) + "/live/cam2.flv";
  const std::string http = "http://" + host + std::to_string(ports.http) + "/live/cam3.flv";
  const std::string shown[] = {"rtmp://" + host + std::to_string(ports.rtmp) + "/live/cam1?key=*",
                               ws, http};

  const std::string kmp = "kmp://" + host + std::to_string(ports.kmp) + "/live/cam4";
  // Two that never open: a TCP port that accepts but never answers the RTMP handshake, a
  // UDP port that swallows the KMP opening. SIGTERM must end them at once all the same.
  auto [silentTcp, listenErr] = net::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(listenErr);
  const testing::SilentUdpPort silentUdp;
  ASSERT_NE(silentUdp.port(), 0);
  const std::string hanging[] = {
      "rtmp://" + host + std::to_string(silentTcp->port()) + "/live/hang",
      "kmp://" + host + std::to_string(silentUdp.port()) + "/live/hang"};

  const std::string dir = tempDir();
  const std::string list = dir + "/streams.txt";
  std::ofstream(list) << "# cameras\n"
                      << rtmp << "\n\n"
                      << ws << "  # over WebSocket\n"
                      << kmp << "\n"
                      << hanging[0] << "\n"
                      << hanging[1] << "\n";
  const std::string log = dir + "/watch.log";
  test::PeerProcess watch =
      test::PeerProcess::Start({testing::pacelensBinary(), "--watch", "--interval", "1",
                                "--metrics", "127.0.0.1:0", "--watch-file", list, http},
                               log);

  auto allHave = [&](const std::string& what, size_t n) {
    return [&, what, n](const std::string& text) {
      for (const std::string& s : shown) {
        if (count(text, s + what) < n) return false;
      }
      return true;
    };
  };
  EXPECT_TRUE(waitLog(log, allHave(" went up first_frame=", 1), test::kHangGuard))
      << test::readText(log);
  EXPECT_TRUE(waitLog(
      log, [&](const std::string& t) { return t.find(kmp + " went up") != std::string::npos; },
      test::kHangGuard));
  EXPECT_TRUE(waitLog(log, allHave(" up fps=", 2), test::kHangGuard)) << test::readText(log);
  // One set of series per stream, under its shown URL.
  const uint16_t port = metricsPort(test::readText(log));
  ASSERT_NE(port, 0) << test::readText(log);
  std::string page = test::httpGet(port, "/metrics");
  for (const std::string& s : shown) {
    EXPECT_EQ(test::SeriesValue(page, "pacelens_up", s), "1") << s << "\n" << page;
    EXPECT_EQ(test::SeriesValue(page, "pacelens_connects_total", s), "1") << s;
  }

  src->Stop();
  src.reset();
  EXPECT_TRUE(waitLog(log, allHave(" went down reason=ended retry=", 1), test::kHangGuard))
      << test::readText(log);
  EXPECT_TRUE(waitLog(
      log, [&](const std::string& t) { return t.find(kmp + " went down") != std::string::npos; },
      test::kHangGuard));
  page = test::httpGet(port, "/metrics");
  for (const std::string& s : shown) {
    EXPECT_EQ(test::SeriesValue(page, "pacelens_failures_total", s), "1") << s << "\n" << page;
    EXPECT_NE(page.find("reason=\"ended\""), std::string::npos);
  }
  src = startSource({ports.rtmp, ports.http, ports.ws, 0});
  ASSERT_TRUE(src);
  EXPECT_TRUE(waitLog(log, allHave(" went up first_frame=", 2), test::kHangGuard))
      << test::readText(log);

  for (const std::string& url : hanging) {
    EXPECT_NE(test::readText(log).find(url + " connecting for="), std::string::npos) << url;
  }
  const auto stopAt = std::chrono::steady_clock::now();
  kill(watch.pid(), SIGTERM);
  ASSERT_TRUE(watch.Wait(test::kHangGuard));
  // At once, not when the hanging opens reach their 30 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, test::kSlack);
  EXPECT_EQ(watch.exitCode(), 0);

  const std::string text = test::readText(log) + page;
  EXPECT_NE(text.find("watch stopped, 6 streams closed"), std::string::npos) << text;
  for (const char* secret : {"pa55word", "watcher", "s3cr3tkey"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  // No per-message lines.
  EXPECT_EQ(text.find("type=video"), std::string::npos);
}

TEST(WatchE2E, ADownStreamIsReportedEachIntervalAndSigintEndsItsWaitAtOnce) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(test::freePort()) + "/live/s";
  const std::string log = tempDir() + "/watch.log";
  test::PeerProcess watch = test::PeerProcess::Start(
      {testing::pacelensBinary(), "--watch", "--interval=1", "--metrics", "127.0.0.1:0", url}, log);
  EXPECT_TRUE(waitLog(
      log, [&](const std::string& t) { return t.find(url + " down for=") != std::string::npos; },
      test::kHangGuard))
      << test::readText(log);
  EXPECT_NE(test::readText(log).find(url + " went down reason=refused retry="), std::string::npos);
  const uint16_t port = metricsPort(test::readText(log));
  ASSERT_NE(port, 0) << test::readText(log);

  // The retry waits double from 1 s, each spread by up to a fifth: after the fifth
  // refusal the wait is at least 16 s * 0.8. The count reaches 5 before that wait
  // begins, and the wait begins after the last look that saw fewer.
  constexpr int kRefusals = 5;
  constexpr auto kLongWait = std::chrono::milliseconds(16000 * 8 / 10);
  auto refusals = [&] {
    const std::string page = test::httpGet(port, "/metrics");
    for (size_t at = page.find("\npacelens_failures_total{"); at != std::string::npos;
         at = page.find("\npacelens_failures_total{", at + 1)) {
      const std::string line = page.substr(at + 1, page.find('\n', at + 1) - at - 1);
      if (line.find("reason=\"refused\"") != std::string::npos &&
          line.find("stream=\"" + url + "\"") != std::string::npos) {
        return std::stoi(line.substr(line.rfind(' ') + 1));
      }
    }
    return 0;
  };
  auto waitBegan = std::chrono::steady_clock::now();  // no later than the long wait's start
  int seen = 0;
  for (const auto giveUp = waitBegan + 2 * test::kHangGuard;
       std::chrono::steady_clock::now() < giveUp;) {
    const auto look = std::chrono::steady_clock::now();
    seen = refusals();
    if (seen >= kRefusals) break;
    waitBegan = look;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(seen, kRefusals) << test::readText(log);

  const auto stopAt = std::chrono::steady_clock::now();
  kill(watch.pid(), SIGINT);
  ASSERT_TRUE(watch.Wait(test::kHangGuard));
  const auto exitedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.exitCode(), 0);
  // A watch that sat out its wait would exit no sooner than waitBegan + kLongWait, more
  // than kSlack after the SIGINT; one that ends the wait at once exits within kSlack.
  ASSERT_LT(stopAt - waitBegan, kLongWait - test::kSlack) << "the SIGINT came too late to tell";
  EXPECT_LT(exitedAt - stopAt, test::kSlack);
}

// The canary: it publishes the probe stream into the relay and plays it back over every
// transport; when the relay goes and comes back on the same ports, it publishes again by
// itself and the samples go on.
TEST(WatchE2E, TheCanaryMeasuresEveryTransportAndPublishesAgainWhenTheServerReturns) {
  std::unique_ptr<source::Relay> relay = startRelay({0, 0, 0, 0});
  ASSERT_TRUE(relay);
  const source::Ports ports = relay->ports();
  const std::string publish = relay->rtmpUrl();
  const std::string plays[] = {relay->rtmpUrl(), relay->httpUrl(), relay->wsUrl(), relay->kmpUrl()};
  // Two play URLs from a watch file, two from the command line.
  const std::string dir = tempDir();
  const std::string list = dir + "/plays.txt";
  std::ofstream(list) << plays[0] << "\n" << plays[1] << "\n";
  const std::string log = dir + "/canary.log";
  test::PeerProcess canary =
      test::PeerProcess::Start({testing::pacelensBinary(), "--publish", publish, "--watch-file",
                                list, "--interval=1", "--metrics=127.0.0.1:0", plays[2], plays[3]},
                               log);

  uint16_t port = 0;
  ASSERT_TRUE(waitLog(
      log, [&](const std::string& t) { return (port = metricsPort(t)) != 0; }, test::kHangGuard))
      << test::readText(log);
  std::string page;
  auto value = [&](const std::string& name, const std::string& stream) {
    const std::string v = test::SeriesValue(page, name, stream);
    return v.empty() ? -1.0 : std::stod(v);
  };
  // The samples of every play above since, and the publisher up, gone up as many times
  // (its connects count the refused attempts too).
  const std::string wentUp = "publish " + publish + " went up first_frame=";
  auto sampling = [&](const std::vector<double>& since, size_t ups) {
    return [&, since, ups] {
      page = test::httpGet(port, "/metrics");
      if (value("pacelens_publish_up", publish) != 1 || count(test::readText(log), wentUp) != ups ||
          value("pacelens_publish_connects_total", publish) < double(ups)) {
        return false;
      }
      for (size_t i = 0; i < std::size(plays); ++i) {
        if (value("pacelens_e2e_latency_seconds_count", plays[i]) <= since[i]) return false;
      }
      return true;
    };
  };
  EXPECT_TRUE(waitUntil(sampling({0, 0, 0, 0}, 1), test::kHangGuard))
      << page << test::readText(log);
  // Each play's e2e line beside its interval line, with the ages of an interval's marked
  // frames: as many of them as were written so far.
  auto e2eLines = [&](const std::string& url) {
    const std::string text = test::readText(log);
    const std::regex line = test::CleanE2eLine(url);
    return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                std::sregex_iterator()));
  };
  auto moreE2eLines = [&](const std::vector<size_t>& since) {
    return [&, since] {
      for (size_t i = 0; i < std::size(plays); ++i) {
        if (e2eLines(plays[i]) <= since[i]) return false;
      }
      return true;
    };
  };
  EXPECT_TRUE(waitUntil(moreE2eLines({0, 0, 0, 0}), test::kHangGuard)) << test::readText(log);
  EXPECT_TRUE(waitLog(
      log,
      [&](const std::string& t) {
        return t.find("publish " + publish + " up fps=") != std::string::npos;
      },
      test::kHangGuard));

  relay->Stop();
  relay.reset();
  EXPECT_TRUE(waitUntil(
      [&] {
        page = test::httpGet(port, "/metrics");
        for (const std::string& url : plays) {
          if (value("pacelens_up", url) != 0) return false;
        }
        return value("pacelens_publish_up", publish) == 0;
      },
      test::kHangGuard))
      << page;
  EXPECT_NE(test::readText(log).find("publish " + publish + " went down reason="),
            std::string::npos);
  // Down, an interval's line has no ages; the count from there is the first stream's.
  EXPECT_TRUE(waitLog(
      log,
      [&](const std::string& t) {
        for (const std::string& url : plays) {
          const size_t at = t.rfind(url + " e2e p50=");
          if (at == std::string::npos || t.compare(at + url.size() + 9, 1, "-") != 0) return false;
        }
        return true;
      },
      test::kHangGuard))
      << test::readText(log);
  std::vector<double> before;
  std::vector<size_t> linesBefore;
  for (const std::string& url : plays) {
    before.push_back(value("pacelens_e2e_latency_seconds_count", url));
    linesBefore.push_back(e2eLines(url));
  }

  relay = startRelay(ports);
  ASSERT_TRUE(relay);
  EXPECT_TRUE(waitUntil(sampling(before, 2), test::kHangGuard)) << page << test::readText(log);
  // The lines go on with the plays of the second stream, its counts added to the first's.
  EXPECT_TRUE(waitUntil(moreE2eLines(linesBefore), test::kHangGuard)) << test::readText(log);
  for (const std::string& url : plays) {
    EXPECT_EQ(value("pacelens_frames_lost_total", url), 0) << url;
  }
  EXPECT_NE(page.find("\npacelens_publish_failures_total{"), std::string::npos) << page;

  kill(canary.pid(), SIGTERM);
  ASSERT_TRUE(canary.Wait(test::kHangGuard));
  EXPECT_EQ(canary.exitCode(), 0);
  EXPECT_NE(test::readText(log).find("watch stopped, 4 streams closed"), std::string::npos)
      << test::readText(log);
}

TEST(WatchE2E, RefusesBadListsAndOptionsThatDoNotApply) {
  const std::string dir = tempDir();
  const std::string tooLong = dir + "/too-long.txt";
  {
    std::ofstream out(tooLong);
    for (int i = 0; i <= 1000; ++i) out << "rtmp://127.0.0.1:1/live/s" << i << "\n";
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--watch-file", tooLong},
       2,
       "watch list, line 1001 of " + tooLong + ": more than 1000 streams"},
      {{"--watch"}, 2, "watch list: no URL to watch"},
      {{"--watch", "rtmp://127.0.0.1:1/live/a", "-an"},
       2,
       "watch list, URL 2: \"-an\" is not a URL"},
      {{"--watch", "--json", "rtmp://127.0.0.1:1/live/a"}, 2, "--json does not apply to --watch"},
      {{"--watch", "--interval", "0.5", "rtmp://127.0.0.1:1/live/a"},
       2,
       "--interval: at least 1 second in a watch"},
      {{"--watch-file", dir + "/missing.txt"}, 1, "missing.txt: cannot be read"},
      {{"--publish", "http://127.0.0.1:1/live/p?key=s3cr3t", "--watch",
        "rtmp://127.0.0.1:1/live/a"},
       2,
       "--publish: \"http://127.0.0.1:1/live/p?key=*\" is not an rtmp or rtmps URL"},
      {{"--publish", "rtmp://127.0.0.1:1/live/p", "--watch", "--duration", "5",
        "rtmp://127.0.0.1:1/live/a"},
       2,
       "--duration does not apply to --watch"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{testing::pacelensBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::RunResult r = testing::runProgram(argv, test::kHangGuard);
    EXPECT_EQ(r.exitCode, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace pacelens
