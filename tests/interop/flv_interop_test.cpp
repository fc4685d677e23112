// The tool played against real servers, run as a subprocess: what it reports must be
// the tags of the source, in count, type, timestamp and size.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "loopback/web_server.h"
#include "tests/support/flv_fixture.h"
#include "tests/support/peer_process.h"
#include "tests/support/probe_lines.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tests/support/web_fixture.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using test::TagInfo;

struct Played {
  std::vector<TagInfo> tags;
  std::vector<std::string> errors;
  bool timedOut = false;
};

// Plays url; the exit status must be one of statuses (0 ended by the server, 1 could
// not start, 3 broke off). Every stream here ends by itself: the limit is a hang guard.
Played play(const std::string& url, std::vector<int> statuses = {0}) {
  auto r = testing::runProgram({testing::pacelensBinary(), url}, test::kHangGuard);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), r.exitCode), statuses.end())
      << "exit status " << r.exitCode << ": " << url << "\n"
      << r.err.substr(0, 2000);
  return {test::ParseReport(r.err), test::ErrorLines(r.err), r.timedOut};
}

std::vector<TagInfo> mediaOnly(const std::vector<TagInfo>& tags) {
  std::vector<TagInfo> out;
  for (const TagInfo& t : tags) {
    if (t.type == 8 || t.type == 9) out.push_back(t);
  }
  return out;
}

size_t countType(const std::vector<TagInfo>& tags, uint8_t type) {
  return std::count_if(tags.begin(), tags.end(), [&](const TagInfo& t) { return t.type == type; });
}

std::string sourceDir() {
  const char* dir = std::getenv("PACELENS_SOURCE_DIR");
  return dir ? dir : ".";
}

// The media file, certificates and a work directory, made once for all tests.
class FlvInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    // nginx's workers may run as another user: they must be able to read the files.
    std::filesystem::permissions(dir_->path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(root() + "/live");
    tls_ = new loopback::TlsFiles(test::MakeTestCertificates(dir_->path()));
    test::MakeFlvFile(media(), 3.0);
    tags_ = new std::vector<TagInfo>(test::ListTags(test::ReadFile(media())));
  }
  static void TearDownTestSuite() {
    delete tags_;
    delete tls_;
    delete dir_;
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static std::string root() { return dir_->path() + "/www"; }
  static std::string media() { return root() + "/fixture.flv"; }
  static const std::vector<TagInfo>& sourceTags() { return *tags_; }

  // nginx serving root over http and https, optionally passing /live/ to nms.
  struct Nginx {
    std::string work;
    uint16_t http = 0, https = 0;
    bool Start(const std::string& name, uint16_t nmsPort = 0) {
      work = dir_->path() + "/" + name;
      std::filesystem::create_directories(work);
      http = test::freePort();
      https = test::freePort();
      const std::string cmd = sourceDir() + "/tests/interop/flv-nginx-start '" + work + "' " +
                              std::to_string(http) + " " + std::to_string(https) + " '" +
                              tls_->serverCert + "' '" + tls_->serverKey + "' '" + root() + "'" +
                              (nmsPort ? " " + std::to_string(nmsPort) : "") + " > '" + work +
                              "/start.log' 2>&1";
      return std::system(cmd.c_str()) == 0;
    }
    ~Nginx() {
      std::string pid = test::readText(work + "/nginx.pid");
      if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
    }
  };

  // Starts node-media-server (RTMP on rtmp, HTTP-FLV and WebSocket-FLV on http) with its
  // log in name.log, and waits until both listen: empty when they do, else why not.
  static std::string startNms(uint16_t rtmp, uint16_t http, const std::string& name,
                              test::PeerProcess& nms) {
    const std::string log = dir_->path() + "/" + name + ".log";
    nms = test::PeerProcess::Start({"node", sourceDir() + "/tests/interop/nms-start.js",
                                    std::to_string(rtmp), std::to_string(http)},
                                   log);
    if (test::waitListening(rtmp, test::kHangGuard) &&
        test::waitListening(http, test::kHangGuard)) {
      return "";
    }
    return "node-media-server did not start: " + test::readText(log);
  }

  static test::TempDir* dir_;
  static loopback::TlsFiles* tls_;
  static std::vector<TagInfo>* tags_;
};
test::TempDir* FlvInterop::dir_ = nullptr;
loopback::TlsFiles* FlvInterop::tls_ = nullptr;
std::vector<TagInfo>* FlvInterop::tags_ = nullptr;

TEST_F(FlvInterop, SourceFileAgreesWithFfprobe) {
  // ffprobe shows no packet for script data, sequence headers or the AVC end of
  // sequence, and counts sizes without the tag-body header (5 bytes video, 2 audio).
  auto r = testing::runProgram({"ffprobe", "-v", "error", "-show_entries",
                                "packet=codec_type,dts,size", "-of", "csv=p=0", media()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<TagInfo> probed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("(audio|video),(\\d+),(\\d+)\\s*"))) continue;
    const bool video = m[1] == "video";
    probed.push_back({uint8_t(video ? 9 : 8), uint32_t(std::stoul(m[2])),
                      uint32_t(std::stoul(m[3])) + (video ? 5 : 2)});
  }
  std::vector<TagInfo> frames;
  const auto& tags = sourceTags();
  for (size_t i = 0; i < tags.size(); ++i) {
    const TagInfo& t = tags[i];
    const bool header = (t.type == 8 || t.type == 9) && i < 4 && t.timestamp == 0 &&
                        (t.size == 7 || t.size < 64) &&
                        countType({tags.begin(), tags.begin() + i}, t.type) == 0;
    const bool endOfSequence = t.type == 9 && t.size == 5 && i == tags.size() - 1;
    if ((t.type == 8 || t.type == 9) && !header && !endOfSequence) frames.push_back(t);
  }
  ASSERT_GT(frames.size(), 150u);
  // ffprobe orders packets by dts across streams as the file does.
  EXPECT_EQ(frames, probed);
}

TEST_F(FlvInterop, NginxServesTheFileOverHttpAndHttps) {
  Nginx nginx;
  ASSERT_TRUE(nginx.Start("nginx-file")) << test::readText(nginx.work + "/start.log");
  Played http = play("http://127.0.0.1:" + std::to_string(nginx.http) + "/fixture.flv");
  EXPECT_EQ(http.tags, sourceTags());
  EXPECT_EQ(http.errors, std::vector<std::string>{"http/ws-flv ReadMessage error,EOF"});

  const std::string https = "https://localhost:" + std::to_string(nginx.https) + "/fixture.flv";
  Played untrusted = play(https, {1});
  EXPECT_TRUE(untrusted.tags.empty());
  EXPECT_EQ(untrusted.errors,
            std::vector<std::string>{"http-flv play error, Get \"" + https +
                                     "\": tls: failed to verify certificate: unable to get "
                                     "local issuer certificate"});
  setenv("SSL_CERT_FILE", tls_->caCert.c_str(), 1);
  Played trusted = play(https);
  EXPECT_EQ(trusted.tags, sourceTags());
  EXPECT_EQ(trusted.errors, std::vector<std::string>{"http/ws-flv ReadMessage error,EOF"});

  // A file that is not there: 404, named in the line; the play could not start.
  const std::string none = "http://127.0.0.1:" + std::to_string(nginx.http) + "/none.flv";
  Played missing = play(none, {1});
  EXPECT_TRUE(missing.tags.empty());
  EXPECT_EQ(missing.errors,
            std::vector<std::string>{"http-flv play error, GET \"" + none + "\": 404 Not Found"});
}

TEST_F(FlvInterop, FfmpegAsALiveHttpSource) {
  const uint16_t port = test::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live/s.flv";
  auto ffmpeg = test::PeerProcess::Start({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i",
                                          media(), "-c", "copy", "-f", "flv", "-listen", "1", url},
                                         dir_->path() + "/ffmpeg-listen.log");
  ASSERT_TRUE(test::waitListening(port, test::kHangGuard))
      << test::readText(dir_->path() + "/ffmpeg-listen.log");
  // An abrupt close inside a tag breaks the play off (3); between tags it is an end (0).
  Played live = play(url, {0, 3});
  ffmpeg.Wait(test::kHangGuard);
  // ffmpeg remuxes (its own onMetaData) and closes abruptly at the end, so the last
  // tags may not arrive; everything that does must be the source's, in order.
  const auto want = mediaOnly(sourceTags());
  const auto got = mediaOnly(live.tags);
  ASSERT_GE(got.size() + 15, want.size());
  ASSERT_LE(got.size(), want.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  EXPECT_EQ(countType(live.tags, 18), 1u);
  ASSERT_EQ(live.errors.size(), 1u);
  EXPECT_TRUE(live.errors[0] == "http/ws-flv ReadMessage error,EOF" ||
              live.errors[0] == "http/ws-flv ReadMessage error,unexpected EOF")
      << live.errors[0];
}

TEST_F(FlvInterop, NodeMediaServerHttpAndWebSocketDirectAndThroughTls) {
  const uint16_t rtmp = test::freePort(), http = test::freePort();
  test::PeerProcess nms;
  ASSERT_EQ(startNms(rtmp, http, "nms", nms), "");
  Nginx nginx;
  ASSERT_TRUE(nginx.Start("nginx-nms", http)) << test::readText(nginx.work + "/start.log");
  setenv("SSL_CERT_FILE", tls_->caCert.c_str(), 1);

  // Players wait for the stream before it is published, so they get all of it.
  const std::string path = "/live/s.flv";
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(http) + path,
      "ws://127.0.0.1:" + std::to_string(http) + path,
      "https://localhost:" + std::to_string(nginx.https) + path,
      "wss://localhost:" + std::to_string(nginx.https) + path,
  };
  std::vector<test::PeerProcess> players;
  std::vector<std::string> logs;
  for (size_t i = 0; i < std::size(urls); ++i) {
    logs.push_back(dir_->path() + "/nms-player-" + std::to_string(i) + ".log");
    players.push_back(test::PeerProcess::Start({testing::pacelensBinary(), urls[i]}, logs.back()));
  }
  // Publish once node-media-server lists all four as waiting subscribers of live/s
  // (its API gives each subscriber a "protocol", and the publisher none).
  ASSERT_TRUE(test::waitForHttp(
      http, "/api/streams",
      [&](const std::string& json) {
        size_t subscribers = 0;
        for (size_t p = json.find("\"protocol\":"); p != std::string::npos;
             p = json.find("\"protocol\":", p + 1)) {
          ++subscribers;
        }
        return json.find("\"s\":{") != std::string::npos && subscribers == std::size(urls);
      },
      test::kHangGuard))
      << "node-media-server does not list the players: " << test::httpGet(http, "/api/streams");
  auto pub = testing::runProgram(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", media(), "-c", "copy", "-f", "flv",
       "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s"},
      test::kHangGuard);
  ASSERT_EQ(pub.exitCode, 0) << pub.err;

  // HTTP players end with the stream. node-media-server leaves WebSocket players open:
  // it corks each player's socket and uncorks it every tenth message, so at the end a
  // WebSocket player keeps the last fraction of a second corked (a node WebSocket client
  // misses the same tags), and the close frame never comes. Once each WebSocket player
  // has everything before that, node-media-server is stopped, which breaks them off.
  const auto want = mediaOnly(sourceTags());
  const size_t needed = std::count_if(want.begin(), want.end(), [&](const TagInfo& t) {
    return t.timestamp + 1500 < want.back().timestamp;
  });
  for (size_t i = 0; i < players.size(); ++i) {
    if (urls[i].starts_with("http")) {
      EXPECT_TRUE(players[i].Wait(test::kHangGuard)) << urls[i] << " did not end with the stream";
    } else {
      const auto giveUp = std::chrono::steady_clock::now() + test::kHangGuard;
      while (mediaOnly(test::ParseReport(test::readText(logs[i]))).size() < needed &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  nms.Stop();

  for (size_t i = 0; i < players.size(); ++i) {
    const std::string& url = urls[i];
    EXPECT_TRUE(players[i].Wait(test::kHangGuard)) << url;
    const std::string text = test::readText(logs[i]);
    const std::vector<TagInfo> tags = test::ParseReport(text);
    const std::vector<std::string> errors = test::ErrorLines(text);
    EXPECT_EQ(countType(tags, 18), 1u) << url;
    ASSERT_EQ(errors.size(), 1u) << url;
    const auto got = mediaOnly(tags);
    if (url.starts_with("http")) {
      EXPECT_EQ(players[i].exitCode(), 0) << url;
      EXPECT_EQ(got, want) << url;
      EXPECT_EQ(errors[0], "http/ws-flv ReadMessage error,EOF") << url;
    } else {
      // Ended by the server, or broken off by its abnormal close.
      EXPECT_TRUE(players[i].exitCode() == 0 || players[i].exitCode() == 3)
          << url << ": exit status " << players[i].exitCode();
      ASSERT_LE(got.size(), want.size()) << url;
      EXPECT_GE(got.size(), needed) << url;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << url;
      EXPECT_EQ(errors[0].rfind("http/ws-flv ReadMessage error,websocket: close ", 0), 0u)
          << url << ": " << errors[0];
    }
  }
}

// pacelens --publish into node-media-server, playing it back over RTMP, HTTP-FLV and
// WebSocket-FLV at once: every frame from the join on, well within a second on the
// loopback (node-media-server corks its WebSocket players for up to ten messages).
TEST_F(FlvInterop, ProbeRunThroughNodeMediaServer) {
  const uint16_t rtmp = test::freePort(), http = test::freePort();
  test::PeerProcess nms;
  ASSERT_EQ(startNms(rtmp, http, "nms-probe", nms), "");
  const std::string publish = "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/e2e";
  const std::vector<std::string> urls = {
      publish,
      "http://127.0.0.1:" + std::to_string(http) + "/live/e2e.flv",
      "ws://127.0.0.1:" + std::to_string(http) + "/live/e2e.flv",
  };
  std::vector<std::string> argv{testing::pacelensBinary(), "--publish", publish, "--json"};
  argv.insert(argv.end(), urls.begin(), urls.end());
  const auto r = test::RunProbeUntil(argv, urls, 25);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const test::ProbeLines lines = test::ParseProbeLines(r.out);
  for (const std::string& url : urls) test::ExpectCleanProbePlay(lines, url);
}

}  // namespace
}  // namespace pacelens
