// Real peers for tests: a program run in the background with its output in a file,
// stopped by pid; free ports; a wait for a port to listen that does not connect (a
// one-shot server such as `ffmpeg -listen 1` would take the probe for its client).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pacelens::test {

class PeerProcess {
 public:
  PeerProcess() = default;
  // Starts argv (searched in PATH) with stdout and stderr appended to logPath.
  static PeerProcess Start(const std::vector<std::string>& argv, const std::string& logPath);
  ~PeerProcess() { Stop(); }
  PeerProcess(PeerProcess&& o) noexcept : pid_(o.pid_), exit_(o.exit_) { o.pid_ = -1; }
  PeerProcess& operator=(PeerProcess&& o) noexcept;

  bool started() const { return pid_ > 0 || exit_ != kRunning; }
  pid_t pid() const { return pid_; }
  // Waits for the exit; false when it still runs after the limit.
  bool Wait(std::chrono::milliseconds limit);
  // Exit status after Wait (or Stop); -1 for a signal.
  int exitCode() const { return exit_; }
  // SIGTERM, then SIGKILL after a second.
  void Stop();

 private:
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int exit_ = kRunning;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t freePort();
// True once something listens on 127.0.0.1:port (read from /proc/net/tcp).
bool waitListening(uint16_t port, std::chrono::milliseconds limit);
// True once a client has a connection to 127.0.0.1:port open.
bool waitConnected(uint16_t port, std::chrono::milliseconds limit);
std::string readText(const std::string& path);
// The body of a 200 answer to GET http://127.0.0.1:port/path (HTTP/1.0, nothing
// followed), empty on any failure: for the status pages and APIs of real peers.
std::string httpGet(uint16_t port, const std::string& path);
// The value, as text, of the series name on a /metrics page whose labels include
// stream="shown"; empty when there is none.
std::string SeriesValue(const std::string& page, const std::string& name, const std::string& shown);
// Polls GET path until pred holds for the body, or the time is up.
bool waitForHttp(uint16_t port, const std::string& path,
                 const std::function<bool(const std::string& body)>& pred,
                 std::chrono::milliseconds limit);
// Waits until the file contains text.
bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit);

}  // namespace pacelens::test
