// The phases of opening a play, in the order they complete, and the hook through which
// the layers report each one as it completes. Kept free of any clock: whoever listens
// takes the time.
#pragma once

#include <functional>

namespace pacelens {

enum class Phase {
  kResolve,    // the host name resolved
  kConnect,    // the TCP connection (or the UDP socket) is up
  kTls,        // the TLS handshake is done
  kHandshake,  // the protocol's own opening: RTMP handshake and commands up to play,
               // HTTP response headers, WebSocket upgrade, KMP first reply
  kPlayStart,  // the stream plays: RTMP NetStream.Play.Start, HTTP 200, completed
               // WebSocket upgrade, KMP first reply
};

// "resolve", "connect", "tls", "handshake", "play start".
inline const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kResolve:
      return "resolve";
    case Phase::kConnect:
      return "connect";
    case Phase::kTls:
      return "tls";
    case Phase::kHandshake:
      return "handshake";
    case Phase::kPlayStart:
      return "play start";
  }
  return "";
}

using PhaseHook = std::function<void(Phase)>;

// Calls hook with phase when there is a hook.
inline void ReportPhase(const PhaseHook& hook, Phase phase) {
  if (hook) hook(phase);
}

}  // namespace pacelens
