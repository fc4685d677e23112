// Runs a program as a child process and collects what it writes, with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pacelens::testing {

struct RunResult {
  int exitCode = -1;  // -1 when killed or not started
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with the given arguments (argv[0] is a path, not searched in PATH
// unless it has no slash). Kills the child after `limit`.
RunResult runProgram(const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// A child process whose output the test reads while it runs: for what a program shows
// before it ends.
class RunningProgram {
 public:
  // Starts argv as runProgram does; started() says whether it did.
  explicit RunningProgram(const std::vector<std::string>& argv);
  // Kills the child if it still runs.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id, to send it a signal.
  pid_t pid() const { return pid_; }
  // Reads what the child writes until standard output (or standard error) holds text,
  // at most limit. True when it does.
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit);
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit);
  // Reads what the child writes for limit, so that it never waits on a full pipe while
  // the test waits for something else.
  void readFor(std::chrono::milliseconds limit);
  // Reads to the end and waits for the exit; kills the child after limit.
  RunResult finish(std::chrono::milliseconds limit);

 private:
  // Reads what is there, waiting at most until deadline for something. False once both
  // pipes have ended or the deadline has passed.
  bool readSome(std::chrono::steady_clock::time_point deadline);
  bool waitFor(const std::string& text, const std::string& in, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // standard output, standard error
  RunResult result_;
};

// build/pacelens, from the PACELENS_BUILD_DIR that CTest passes.
std::string pacelensBinary();

// Removes the "YYYY/MM/DD hh:mm:ss " header from the start of every log line.
std::string stripLogHeaders(const std::string& text);

}  // namespace pacelens::testing
