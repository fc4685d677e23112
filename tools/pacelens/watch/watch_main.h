// The watch as the entry runs it: the list from the arguments and the watch files, the
// sessions, and the end at SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "tools/pacelens/watch/watcher.h"

namespace pacelens::watch {

struct WatchArgs {
  std::vector<std::string> urls;   // from the command line
  std::vector<std::string> files;  // --watch-file
  std::string metrics;             // --metrics HOST:PORT, empty for none
  WatchOptions options;
};

// Runs until SIGINT or SIGTERM: 0 then; 2 for a watch list that is refused (the error
// written), 1 for a watch file that cannot be read or a --metrics address that cannot
// be listened on.
int WatchMain(const WatchArgs& args);

}  // namespace pacelens::watch
