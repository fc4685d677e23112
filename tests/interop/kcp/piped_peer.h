// Runs a peer program (the kcp-go peer) for a test: started with its stdout on a pipe,
// read line by line with bounded waits, stopped by pid when the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "utils/error.h"

namespace pacelens::test {

class PipedPeer {
 public:
  PipedPeer() = default;
  ~PipedPeer();
  PipedPeer(const PipedPeer&) = delete;
  PipedPeer& operator=(const PipedPeer&) = delete;

  // Starts argv[0] with the given arguments; fails with a reason if it cannot run.
  Error Start(const std::vector<std::string>& argv);
  // The next line of its output without the line feed; fails after timeout or at the
  // end of its output.
  Error ReadLine(std::chrono::milliseconds timeout, std::string& line);
  // Reads lines until one starts with prefix (lines before it are skipped).
  Error WaitFor(const std::string& prefix, std::chrono::milliseconds timeout, std::string& line);
  // Stops the program (SIGTERM, then SIGKILL) and reaps it.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The path of the kcp-go peer built into the build tree.
std::string KcpPeerPath();

}  // namespace pacelens::test
