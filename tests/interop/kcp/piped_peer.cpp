/*
 * Starts a child program with its stdout on a pipe and hands that output to a test line by line,
 * within a deadline. Start sets pid_ and out_, which Stop puts back to -1, so a second Stop does
 * nothing. WaitFor loops over ReadLine, and bytes read beyond the returned line stay in pending_
 * for the next call.
 */
#include "tests/interop/kcp/piped_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/format.h"

extern char** environ;

namespace pacelens::test {

using Clock = std::chrono::steady_clock;

PipedPeer::~PipedPeer() { Stop(); }

Error PipedPeer::Start(const std::vector<std::string>& argv) {
  if (::access(argv[0].c_str(), X_OK) != 0) {
    return Errorf("peer program %s cannot run: %s", argv[0], std::strerror(errno));
  }
  int fds[2];
  // Both ends close on exec, while the copy that dup2 puts on stdout stays open, so the child
  // keeps only that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // A failed spawn leaves pid_ unspecified; -1 keeps Stop from signalling an unrelated process.
    pid_ = -1;
    return Errorf("start %s: %s", argv[0], std::strerror(rc));
  }
  out_ = fds[0];
  return {};
}

Error PipedPeer::ReadLine(std::chrono::milliseconds timeout, std::string& line) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return {};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (out_ < 0 || left.count() <= 0) return Error("peer: no output line in time");
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // The end shows up only because Start closed its own write end. An unfinished last line is not
    // returned.
    if (n <= 0) return Error("peer: output ended");
    pending_.append(buf, size_t(n));
  }
}

// An "ERROR" line also counts as success, so the caller must check line. One deadline covers all
// the skipped lines.
Error PipedPeer::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout,
                         std::string& line) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (Error err = ReadLine(std::max(left, std::chrono::milliseconds(0)), line)) return err;
    if (line.rfind(prefix, 0) == 0 || line.rfind("ERROR", 0) == 0) return {};
  }
}

void PipedPeer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    bool reaped = false;
    // Allows SIGTERM about a second (100 waits of 10 ms) before SIGKILL.
    for (int i = 0; i < 100 && !reaped; i++) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

std::string KcpPeerPath() {
  const char* dir = std::getenv("PACELENS_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/interop/kcp/kcppeer";
}

}  // namespace pacelens::test
