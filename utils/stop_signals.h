// How a program with threads waits for Ctrl-C or a stop from its supervisor: SIGINT and
// SIGTERM are blocked before any thread starts (threads inherit the mask, so none of
// them takes the signal), and the main thread waits for them with sigwait.
#pragma once

#include <signal.h>

namespace pacelens {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE (a peer that
// closes is an error on the write, not the end of the process). Returns the set to pass
// to sigwait.
inline sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

}  // namespace pacelens
