// The RTMP session against real peers: nginx with its RTMP module (fed by ffmpeg),
// ffmpeg as a one-shot RTMP server, node-media-server, and ffprobe as a player of our
// loopback server. The tool must report what the peers sent: every message, in order,
// with its type, timestamp, size and keyframe flag.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "loopback/rtmp_server.h"
#include "protocol/rtmp/rtmp.h"
#include "tests/support/interop_work.h"
#include "tests/support/peer_process.h"
#include "tests/support/probe_lines.h"
#include "tests/support/rtmp_publish.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tests/support/web_fixture.h"
#include "tools/pacelens-source/stream.h"
#include "tools/pacelens/probe/publisher.h"
#include "utils/fiber.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using test::PeerProcess;

struct Line {
  std::string type;
  uint32_t dts = 0;
  uint32_t size = 0;
  bool keyframe = false;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << l.type << " dts=" << l.dts << " size=" << l.size << (l.keyframe ? " key" : "");
}

// The report's message lines, in order.
std::vector<Line> reported(const std::string& text) {
  static const std::regex kLine(R"(rtmp type=(\w+) pts=\d+ dts=(\d+) size=(\d+)( keyframe)?)");
  std::vector<Line> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], static_cast<uint32_t>(std::stoul((*it)[2])),
                   static_cast<uint32_t>(std::stoul((*it)[3])), (*it)[4].matched});
  }
  return out;
}

std::vector<Line> onlyMedia(const std::vector<Line>& lines) {
  std::vector<Line> out;
  for (const Line& l : lines) {
    if (l.type == "audio" || l.type == "video") out.push_back(l);
  }
  return out;
}

// A relaying server may send the audio and video sequence headers of one instant in
// either order: order messages of the same timestamp by type.
std::vector<Line> relayed(std::vector<Line> lines) {
  lines = onlyMedia(lines);
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.dts != b.dts ? a.dts < b.dts : a.type < b.type;
  });
  return lines;
}

class RtmpInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* build = std::getenv("PACELENS_BUILD_DIR");
    const char* source = std::getenv("PACELENS_SOURCE_DIR");
    ASSERT_TRUE(build && source) << "run through ctest";
    work_ = std::string(build) + "/tests/interop/rtmp-work";
    scripts_ = std::string(source) + "/tests/interop";
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    fixture_ = work_ + "/fixture.flv";
    auto made = testing::runProgram({scripts_ + "/rtmp-make-fixture", fixture_, "4"}, 60s);
    ASSERT_EQ(made.exitCode, 0) << "cannot make the fixture: " << made.err;
    ASSERT_FALSE(flv::ReadFile(fixture_, file_));
    for (const flv::Tag& tag : file_.tags) {
      Line l;
      l.type = tag.type == 8 ? "audio" : tag.type == 9 ? "video" : "metadata";
      l.dts = tag.timestamp;
      l.size = static_cast<uint32_t>(tag.data.size());
      l.keyframe =
          tag.type == 9 && tag.data.size() >= 2 && tag.data[0] >> 4 == 1 && tag.data[1] == 1;
      tags_.push_back(l);
    }
    ASSERT_GT(tags_.size(), 200u);
  }

  // Plays url with the tool in the background; once it plays, runs `publish`, then
  // waits for the tool to end by itself.
  template <typename F>
  std::string playWhile(const std::string& url, const std::string& name, F publish) {
    const std::string log = work_ + "/" + name + "-pacelens.log";
    std::filesystem::remove(log);
    PeerProcess tool = PeerProcess::Start({testing::pacelensBinary(), url}, log);
    EXPECT_TRUE(test::waitForText(log, "NetStream.Play.Start", test::kHangGuard))
        << test::readText(log);
    publish();
    EXPECT_TRUE(tool.Wait(test::kHangGuard)) << "the tool did not end with the stream";
    EXPECT_EQ(tool.exitCode(), 0) << "the end of the stream is the server's";
    return test::readText(log);
  }

  testing::RunResult publishFixture(const std::string& url) {
    return testing::runProgram(
        {"ffmpeg", "-v", "error", "-re", "-i", fixture_, "-c", "copy", "-f", "flv", url},
        2 * test::kHangGuard);
  }

  // A CA and a server certificate of it, made afresh in work_/dir.
  static loopback::TlsFiles freshCertificates(const std::string& dir) {
    const std::string path = work_ + "/" + dir;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return test::MakeTestCertificates(path);
  }

  // The folders and fixture as the shared real-peer helpers take them.
  static test::InteropWork interop() { return {work_, scripts_, fixture_}; }

  static inline std::string work_, scripts_, fixture_;
  static inline flv::File file_;
  static inline std::vector<Line> tags_;
};

using Nginx = test::NginxRtmp;

TEST_F(RtmpInterop, PlaysFromNginxRtmp) {
  const uint16_t port = test::freePort();
  Nginx nginx(interop(), port);
  ASSERT_EQ(nginx.error(), "");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream";
  const std::string out = playWhile(url, "nginx", [&] {
    auto pub = publishFixture(url);
    EXPECT_EQ(pub.exitCode, 0) << pub.err;
  });
  EXPECT_EQ(relayed(reported(out)), relayed(tags_)) << out;
  EXPECT_NE(out.find("rtmp ReadMessage error, EOF"), std::string::npos) << out;
}

TEST_F(RtmpInterop, PlaysFromNodeMediaServer) {
  const uint16_t port = test::freePort();
  PeerProcess nms = PeerProcess::Start({"node", scripts_ + "/nms-start.js", std::to_string(port)},
                                       work_ + "/nms.log");
  ASSERT_TRUE(test::waitListening(port, test::kHangGuard))
      << "node-media-server did not listen: " << test::readText(work_ + "/nms.log");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream";
  const std::string out = playWhile(url, "nms", [&] {
    auto pub = publishFixture(url);
    EXPECT_EQ(pub.exitCode, 0) << pub.err;
  });
  EXPECT_EQ(relayed(reported(out)), relayed(tags_)) << out;
  EXPECT_NE(out.find("rtmp ReadMessage error, EOF"), std::string::npos) << out;
}

TEST_F(RtmpInterop, PlaysFromFfmpegOneShotServer) {
  const uint16_t port = test::freePort();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream";
  PeerProcess ffmpeg = PeerProcess::Start(
      {"ffmpeg", "-v", "error", "-i", fixture_, "-c", "copy", "-f", "flv", "-listen", "1", url},
      work_ + "/ffmpeg-server.log");
  ASSERT_TRUE(test::waitListening(port, test::kHangGuard))
      << "ffmpeg did not listen: " << test::readText(work_ + "/ffmpeg-server.log");
  auto run = testing::runProgram({testing::pacelensBinary(), url}, test::kHangGuard);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(onlyMedia(reported(run.err)), onlyMedia(tags_)) << run.err;
  EXPECT_EQ(reported(run.err).size(), tags_.size());  // the script tag too
  EXPECT_NE(run.err.find("rtmp ReadMessage error, "), std::string::npos);
  // FCUnpublish and deleteStream, then the close (our answer may meet a broken pipe):
  // the server ended the stream.
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

std::string packets(const std::string& input) {
  auto r = testing::runProgram({"ffprobe", "-v", "error", "-show_entries",
                                "packet=codec_type,pts,size,flags", "-of", "csv", input},
                               test::kHangGuard);
  EXPECT_FALSE(r.timedOut) << input;
  return r.out;
}

TEST_F(RtmpInterop, FfprobePlaysFromOurServer) {
  auto [server, err] = loopback::RtmpServer::Start([](loopback::RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    c.sendFlv(file_.bytes);
    c.finishPlay();
  });
  ASSERT_FALSE(err) << err.text();
  const std::string want = packets(fixture_);
  ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 200);
  EXPECT_EQ(packets(server->url()), want);
}

// Publishes the fixture's tags with our session, as fast as it takes them.
// Closing the session unpublishes: nginx relays what came before it first.
void publishTags(const std::string& url, const flv::File& file) {
  size_t next = 0;
  EXPECT_FALSE(test::PublishTags(url, [&](flv::Tag& tag) {
    if (next == file.tags.size()) return false;
    tag = file.tags[next++];
    return true;
  }));
}

// rtmps through nginx's stream module terminating TLS in front of nginx-rtmp, with a CA
// made here: without it trusted the tool refuses the certificate; trusted through
// SSL_CERT_FILE it plays, as ffprobe does with the CA as its -ca_file. The scheme is
// matched in any case (RTMPS://, Rtmp://).
TEST_F(RtmpInterop, RtmpsThroughNginxStreamProxy) {
  const loopback::TlsFiles tls = freshCertificates("certs");
  const uint16_t port = test::freePort(), tlsPort = test::freePort();
  Nginx nginx(interop(), port, {&tls, tlsPort});
  ASSERT_EQ(nginx.error(), "");
  const std::string path = "127.0.0.1:" + std::to_string(tlsPort) + "/live/tls";

  unsetenv("SSL_CERT_FILE");
  auto untrusted =
      testing::runProgram({testing::pacelensBinary(), "rtmps://" + path}, test::kHangGuard);
  ASSERT_FALSE(untrusted.timedOut);
  EXPECT_NE(untrusted.err.find("rtmp play rtmps://" + path +
                               " error, error connecting:tls: failed to verify certificate: "),
            std::string::npos)
      << untrusted.err;

  // Both players wait on the stream before it is published, so they see all of it.
  const std::string probeLog = work_ + "/rtmps-ffprobe.log";
  std::filesystem::remove(probeLog);
  PeerProcess probe = PeerProcess::Start(
      {"ffprobe", "-v", "error", "-ca_file", tls.caCert, "-tls_verify", "1", "-show_entries",
       "packet=codec_type,pts,size,flags", "-of", "csv", "rtmps://" + path},
      probeLog);
  ASSERT_TRUE(nginx.waitForPlayer("tls", test::kHangGuard))
      << "nginx-rtmp shows no player: " << test::httpGet(nginx.statPort(), "/stat")
      << test::readText(probeLog);

  setenv("SSL_CERT_FILE", tls.caCert.c_str(), 1);
  const std::string secureLog = work_ + "/rtmps-pacelens.log",
                    plainLog = work_ + "/Rtmp-pacelens.log";
  std::filesystem::remove(secureLog);
  std::filesystem::remove(plainLog);
  PeerProcess secure =
      PeerProcess::Start({testing::pacelensBinary(), "RTMPS://" + path}, secureLog);
  PeerProcess plain = PeerProcess::Start(
      {testing::pacelensBinary(), "Rtmp://127.0.0.1:" + std::to_string(port) + "/live/tls"},
      plainLog);
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(test::waitForText(secureLog, "NetStream.Play.Start", test::kHangGuard))
      << test::readText(secureLog);
  ASSERT_TRUE(test::waitForText(plainLog, "NetStream.Play.Start", test::kHangGuard))
      << test::readText(plainLog);

  publishTags("rtmp://127.0.0.1:" + std::to_string(port) + "/live/tls", file_);
  EXPECT_TRUE(secure.Wait(test::kHangGuard)) << "the tool did not end with the stream";
  EXPECT_TRUE(plain.Wait(test::kHangGuard)) << "the tool did not end with the stream";
  ASSERT_TRUE(probe.Wait(test::kHangGuard)) << "ffprobe did not end with the stream";
  for (const std::string& log : {secureLog, plainLog}) {
    const std::string out = test::readText(log);
    EXPECT_EQ(relayed(reported(out)), relayed(tags_)) << out;
    EXPECT_NE(out.find("rtmp ReadMessage error, EOF"), std::string::npos) << out;
  }
  EXPECT_EQ(test::readText(probeLog), packets(fixture_));
}

TEST_F(RtmpInterop, PublishesToNginxRtmp) {
  const uint16_t port = test::freePort();
  Nginx nginx(interop(), port);
  ASSERT_EQ(nginx.error(), "");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/pub";
  const std::string probeLog = work_ + "/publish-ffprobe.log";
  std::filesystem::remove(probeLog);
  // The player waits on the stream before it is published, so it sees all of it.
  PeerProcess probe = PeerProcess::Start({"ffprobe", "-v", "error", "-show_entries",
                                          "packet=codec_type,pts,size,flags", "-of", "csv", url},
                                         probeLog);
  ASSERT_TRUE(nginx.waitForPlayer("pub", test::kHangGuard))
      << "nginx-rtmp shows no player: " << test::httpGet(nginx.statPort(), "/stat")
      << test::readText(probeLog);
  publishTags(url, file_);
  ASSERT_TRUE(probe.Wait(test::kHangGuard)) << "ffprobe did not end with the stream";
  EXPECT_EQ(test::readText(probeLog), packets(fixture_));
}

// Our probe publisher into nginx-rtmp, over rtmp and over rtmps (nginx's stream module in
// front): a player waiting on the stream gets the generated stream as published, with
// the publisher's timestamps, and the publisher ends at its duration.
TEST_F(RtmpInterop, ProbePublisherToNginxRtmp) {
  const loopback::TlsFiles tls = freshCertificates("probe-certs");
  const uint16_t port = test::freePort(), tlsPort = test::freePort();
  Nginx nginx(interop(), port, {&tls, tlsPort});
  ASSERT_EQ(nginx.error(), "");
  constexpr std::chrono::milliseconds kDuration{3000};
  std::vector<Line> want;
  source::Stream::Cursor cursor(source::Stream::Generated(0));
  for (flv::Tag tag; cursor.next(tag) && tag.timestamp < kDuration.count();) {
    if (tag.type == 18) continue;
    want.push_back({tag.type == 8 ? "audio" : "video", tag.timestamp, uint32_t(tag.data.size()),
                    tag.type == 9 && tag.timestamp % 2000 == 0 && tag.data[1] == 1});
  }
  for (const std::string scheme : {"rtmp", "rtmps"}) {
    SCOPED_TRACE(scheme);
    const std::string name = "probe-" + scheme;
    const std::string playUrl = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + name;
    const std::string publishUrl =
        scheme + "://127.0.0.1:" + std::to_string(scheme == "rtmp" ? port : tlsPort) + "/live/" +
        name;
    size_t stamped = 0;
    probe::PublishResult result;
    const std::string out = playWhile(playUrl, name, [&] {
      probe::PublishOptions options;
      options.url = publishUrl;
      options.duration = kDuration;
      options.stamp = [&](flv::Tag&) { ++stamped; };
      probe::Publisher publisher(options);
      setenv("SSL_CERT_FILE", tls.caCert.c_str(), 1);
      {
        fiber::Loop loop;
        loop.Spawn([&] { result = publisher.Run(); });
      }
      unsetenv("SSL_CERT_FILE");
      const probe::SendLag& lag = publisher.stats().lag;
      std::printf("%s: send time minus due: max %lld us, p99 %lld us over %llu tags\n",
                  scheme.c_str(), (long long)lag.max(), (long long)lag.quantile(0.99),
                  (unsigned long long)lag.count());
    });
    EXPECT_EQ(result.reason, EndReason::kLimitReached) << result.err.text();
    EXPECT_EQ(relayed(reported(out)), relayed(want)) << out;
    size_t videos = 0;
    for (const Line& l : want) videos += l.type == "video";
    EXPECT_EQ(stamped, videos);
  }
}

// pacelens --publish into nginx-rtmp, playing it back over RTMP: nginx holds a new
// player's video until the next keyframe (2 s in), and from there every frame comes,
// well within a second on the loopback.
TEST_F(RtmpInterop, ProbeRunThroughNginxRtmp) {
  const uint16_t port = test::freePort();
  Nginx nginx(interop(), port);
  ASSERT_EQ(nginx.error(), "");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/e2e";
  const auto r =
      test::RunProbeUntil({testing::pacelensBinary(), "--publish", url, "--json", url}, {url}, 25);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const test::ProbeLines lines = test::ParseProbeLines(r.out);
  test::ExpectCleanProbePlay(lines, url);
  EXPECT_EQ(lines.summaryOf(url)["e2e"]["dts_offset_ms"], 0);  // timestamps pass through
}

}  // namespace
}  // namespace pacelens
