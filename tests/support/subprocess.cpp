/*
 * Starts a child with its two outputs on pipes and gathers them in result_ while the test waits.
 * Every read goes through readSome, which handles one round of poll and drops a pipe when it ends.
 * The wait methods and readFor can be called repeatedly before finish, which reads the rest, reaps
 * the child and sets the exit code. A pid_ that is not positive means there is no child to signal
 * or reap.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace pacelens::testing {

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunningProgram program(argv);
  return program.finish(limit);
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of programs started by other threads, where a stray write
  // end would hold back the end of output. The dup2 copies in the child do not inherit the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Nothing else goes with it: a socket of a test's server that another thread holds
    // open would otherwise stay open in the child, and its close would not reach the peer.
    close_range(3, ~0U, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return;
  }
  pid_ = pid;
  fds_[0] = outPipe[0];
  fds_[1] = errPipe[0];
}

RunningProgram::~RunningProgram() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool RunningProgram::readSome(std::chrono::steady_clock::time_point deadline) {
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Less than a millisecond left truncates to 0 and counts as expired.
  if (left.count() <= 0) return false;
  // poll ignores a negative descriptor, so a pipe that has ended can keep its slot.
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  // A failed poll, such as one interrupted by a signal, returns true so that the caller tries
  // again; the deadline still bounds its loop.
  if (poll(fds, 2, static_cast<int>(left.count())) < 0) return true;
  std::string* sinks[2] = {&result_.out, &result_.err};
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can come with data still in the pipe, so it leads to a read as well; the pipe is
    // closed only once read gives nothing more.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

// in refers to result_.out or result_.err itself, so it grows with each readSome.
bool RunningProgram::waitFor(const std::string& text, const std::string& in,
                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in.find(text) == std::string::npos) {
    if (!readSome(deadline)) return in.find(text) != std::string::npos;
  }
  return true;
}

void RunningProgram::readFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (readSome(deadline)) {
  }
}

bool RunningProgram::waitForOut(const std::string& text, std::chrono::milliseconds limit) {
  return waitFor(text, result_.out, limit);
}

bool RunningProgram::waitForErr(const std::string& text, std::chrono::milliseconds limit) {
  return waitFor(text, result_.err, limit);
}

RunResult RunningProgram::finish(std::chrono::milliseconds limit) {
  // After a first finish, or a failed start, this returns the stored result unchanged.
  if (pid_ <= 0) return result_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (readSome(deadline)) {
  }
  // A pipe still open here means the deadline came before the end of output, which counts as a
  // time-out.
  if (fds_[0] >= 0 || fds_[1] >= 0) {
    result_.timedOut = true;
    kill(pid_, SIGKILL);
  }
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal leaves exitCode at -1.
  if (!result_.timedOut && WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  return result_;
}

std::string pacelensBinary() {
  const char* dir = std::getenv("PACELENS_BUILD_DIR");
  return std::string(dir ? dir : "build") + "/pacelens";
}

std::string stripLogHeaders(const std::string& text) {
  static const std::regex kHeader(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // $1 puts back the newline matched before a header, so lines stay separate.
  return std::regex_replace(text, kHeader, "$1");
}

}  // namespace pacelens::testing
