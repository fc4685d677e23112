#include "tests/support/interop_work.h"

#include <cstdlib>
#include <filesystem>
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
    std::filesystem::remove(progress);
    argv.insert(argv.end(), {"-progress", progress, "-stats_period", "0.1"});
  }
  argv.insert(argv.end(), {"-re", "-i", work.fixture, "-c", "copy", "-f", "flv", url});
  return PeerProcess::Start(argv, work.dir + "/publish.log");
}

NginxRtmp::NginxRtmp(const InteropWork& work, uint16_t port) : dir_(work.dir + "/nginx") {
  const auto started = testing::runProgram(
      {work.scripts + "/rtmp-nginx-start", dir_, std::to_string(port)}, 2 * kHangGuard);
  if (started.exitCode != 0) error_ = "nginx-rtmp did not start: " + started.err;
}

NginxRtmp::~NginxRtmp() {
  const std::string pid = readText(dir_ + "/nginx.pid");
  if (!pid.empty()) testing::runProgram({"kill", pid.substr(0, pid.find('\n'))}, 5s);
}

}  // namespace pacelens::test
