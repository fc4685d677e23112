/*
 * Prepares and runs the outside programs of the real-peer tests. MakeInteropWork must succeed
 * first, as it fills in the paths that both the ffmpeg publisher and the nginx wrapper build their
 * command lines from. The wrapper starts nginx through a script, watches it over its statistics
 * page and stops it by its pid file.
 */
#include "tests/support/interop_work.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/timing.h"

namespace pacelens::test {

using namespace std::chrono_literals;

std::string MakeInteropWork(const std::string& name, int fixtureSeconds, InteropWork& out) {
  const char* build = std::getenv("PACELENS_BUILD_DIR");
  const char* source = std::getenv("PACELENS_SOURCE_DIR");
  if (!build || !source) return "run through ctest";
  out.dir = std::string(build) + "/tests/interop/" + name;
  out.scripts = std::string(source) + "/tests/interop";
  // Whatever an earlier run left under this name is deleted, so two tests running at once need
  // different names.
  std::filesystem::remove_all(out.dir);
  std::filesystem::create_directories(out.dir);
  out.fixture = out.dir + "/fixture.flv";
  const auto made = testing::runProgram(
      {out.scripts + "/rtmp-make-fixture", out.fixture, std::to_string(fixtureSeconds)}, 120s);
  return made.exitCode == 0 ? "" : "cannot make the fixture: " + made.err;
}

PeerProcess PublishFixture(const InteropWork& work, const std::string& url,
                           const std::string& progress) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error"};
  if (!progress.empty()) {
    // A file left from an earlier publish would otherwise be read as this one's progress.
    std::filesystem::remove(progress);
    argv.insert(argv.end(), {"-progress", progress, "-stats_period", "0.1"});
  }
  // -re reads the file at its own pace, which makes the publish real time; -c copy sends the
  // frames without encoding them again.
  argv.insert(argv.end(), {"-re", "-i", work.fixture, "-c", "copy", "-f", "flv", url});
  return PeerProcess::Start(argv, work.dir + "/publish.log");
}

NginxRtmp::NginxRtmp(const InteropWork& work, uint16_t port, NginxRtmpOptions options)
    : dir_(work.dir + "/nginx"), statPort_(freePort()) {
  std::filesystem::remove_all(dir_);
  std::vector<std::string> argv = {"env", "STAT_PORT=" + std::to_string(statPort_),
                                   "CONNECTIONS=" + std::to_string(options.connections),
                                   work.scripts + "/rtmp-nginx-start", dir_, std::to_string(port)};
  // The script takes its arguments by position: folder and port, then with TLS the TLS port,
  // certificate and key.
  if (options.tls != nullptr) {
    argv.insert(argv.end(),
                {std::to_string(options.tlsPort), options.tls->serverCert, options.tls->serverKey});
  }
  // The script gives nginx up to the hang guard to listen.
  const auto started = testing::runProgram(argv, 2 * kHangGuard);
  if (started.exitCode != 0) error_ = "nginx-rtmp did not start: " + started.err;
}

bool NginxRtmp::waitForPlayer(const std::string& stream, std::chrono::milliseconds limit) const {
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  return waitForHttp(
      statPort_, "/stat",
      [&](const std::string& xml) {
        const size_t at = xml.find("<name>" + stream + "</name>");
        if (at == std::string::npos) return false;
        // Cutting at the stream's closing tag keeps clients of other streams out of the count.
        const std::string one = xml.substr(at, xml.find("</stream>", at) - at);
        // A publisher is listed as a client too: alone it gives 1 > 1, false, and with one player
        // 2 > 1, true.
        return count(one, "<client>") > count(one, "<publishing/>");
      },
      limit);
}

NginxRtmp::~NginxRtmp() {
  const pid_t pid = pid_t(std::strtol(readText(dir_ + "/nginx.pid").c_str(), nullptr, 10));
  // Text with no number parses as 0, and kill with 0 or a negative pid would signal a whole
  // process group, so such values stop here.
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  // Wait until it has gone: on its way out it removes its pid file, and the next test
  // clears this folder.
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  // Signal 0 delivers nothing and only tells whether the process still exists.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace pacelens::test
