// Runs a program as a child process and collects what it writes, with a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pacelens::testing {

struct RunResult {
  int exitCode = -1;      // -1 when killed or not started
  bool timedOut = false;
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs argv[0] with the given arguments (argv[0] is a path, not searched in PATH
// unless it has no slash). Kills the child after `limit`.
RunResult runProgram(const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// build/pacelens, from the PACELENS_BUILD_DIR that CTest passes.
std::string pacelensBinary();

// Removes the "YYYY/MM/DD hh:mm:ss " header from the start of every log line.
std::string stripLogHeaders(const std::string& text);

}  // namespace pacelens::testing
