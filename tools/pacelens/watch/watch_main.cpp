/*
 * Builds the watch list, starts the exporter and the sessions, then sleeps in sigwait until a stop
 * signal comes. URLs from the command line go in before those of the files, and the first refusal
 * ends the run before anything is started. The order after that matters: signals are blocked, then
 * the exporter starts, then the watcher, and they are torn down in reverse.
 */
#include "tools/pacelens/watch/watch_main.h"

#include <signal.h>

#include <fstream>

#include "utils/format.h"
#include "utils/log/log.h"
#include "utils/stop_signals.h"

namespace pacelens::watch {

namespace {

constexpr int kUsageError = 2;

// The file's text, refusing one above the watch file limit before reading it all.
Error readWatchFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf(ErrorKind::kOther, "watch file %s: cannot be read", path);
  // One byte over the limit is asked for, so a larger file comes out at kMaxFileBytes + 1 and
  // addFile refuses it.
  text.resize(kMaxFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, not badbit, so it passes here and
  // gcount gives its length.
  if (in.bad()) return Errorf(ErrorKind::kOther, "watch file %s: read error", path);
  text.resize(static_cast<size_t>(in.gcount()));
  return {};
}

}  // namespace

int WatchMain(const WatchArgs& args) {
  WatchList list;
  for (size_t i = 0; i < args.urls.size(); ++i) {
    if (Error err = list.add(args.urls[i], Format("URL %d", i + 1))) {
      log::Error("%s", err);
      return kUsageError;
    }
  }
  for (const std::string& path : args.files) {
    std::string text;
    if (Error err = readWatchFile(path, text)) {
      log::Error("%s", err);
      return 1;
    }
    if (Error err = list.addFile(text, path)) {
      log::Error("%s", err);
      return kUsageError;
    }
  }
  for (const std::string& note : list.notes()) log::Info("%s", note);
  if (list.urls().empty()) {
    log::Error("watch list: no URL to watch");
    return kUsageError;
  }

  // Every thread started from here (sessions, the exporter's) inherits the blocked signals, so only
  // sigwait sees them.
  const sigset_t stopSignals = BlockStopSignals();

  WatchOptions options = args.options;
  std::unique_ptr<metrics::Exporter> exporter;  // outlives the watcher
  if (!args.metrics.empty()) {
    if (Error err = metrics::Exporter::Start(args.metrics, exporter)) {
      log::Error("metrics: %s", err.text());
      return 1;
    }
    log::Info("metrics: serving /metrics on port %d", int(exporter->port()));
    options.metrics = exporter.get();
  }

  Watcher watcher(list, options);
  watcher.Start();
  int received = 0;
  sigwait(&stopSignals, &received);
  log::Info("watch: %s, stopping", received == SIGINT ? "interrupted" : "terminated");
  watcher.Stop();
  return 0;
}

}  // namespace pacelens::watch
