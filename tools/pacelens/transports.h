// The transports this tool plays, in one table built on the schemes' (utils/scheme.h):
// for each scheme, its label in the report, how its timestamps wrap, and the player that
// plays it. Code that needs any of these asks the table.
//
//   PlayTarget target;
//   if (Error err = ParseTarget(url, target)) ...        // the URL does not parse
//   if (!target.transport) ...                           // a scheme we do not play
//   auto player = target.transport->newPlayer(target, options, &observer);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tools/pacelens/frame/frame.h"
#include "utils/error.h"
#include "utils/scheme.h"

namespace pacelens {

class Player;
class PlayObserver;
struct PlayOptions;
struct PlayTarget;

// What carries the stream is the scheme's family: RTMP chunk streams, an FLV file over
// an HTTP response, FLV tags in WebSocket messages, or FLV tags in KMP frames over KCP.
struct Transport {
  const Scheme* scheme;    // its name ("rtmps": as the JSON start event and the metrics
                           // name it), family, TLS and default port
  std::string_view label;  // the report's label: "rtmp", "http/ws-flv" or "kmp"
  TimestampWrap wrap;
  std::unique_ptr<Player> (*newPlayer)(const PlayTarget& target, const PlayOptions& options,
                                       PlayObserver* observer);

  std::string_view name() const { return scheme->name; }
  SchemeFamily family() const { return scheme->family; }
  bool tls() const { return scheme->tls; }
};

// Every transport, in the order of Schemes() and of kSupportedSchemes.
std::span<const Transport> Transports();

// The transport of a scheme (FindSchemeOrFamily: a name that only begins with "http",
// "ws" or "kmp" is played as the plain member of that family). Null for any other.
const Transport* FindTransport(std::string_view scheme);

// The schemes named in the error line for an unsupported one.
inline constexpr char kSupportedSchemes[] = "rtmp, rtmps, http, https, ws, wss, kmp";

// What a play knows of its URL, parsed once.
struct PlayTarget {
  std::string url;                       // the command-line text, unchanged
  std::string scheme;                    // the parsed scheme, lower case
  std::string host;                      // the URL's host without its port
  const Transport* transport = nullptr;  // null for a scheme we do not play

  // The transport's scheme, or the URL's own for one we do not play.
  std::string_view transportName() const {
    return transport ? transport->name() : std::string_view(scheme);
  }
};

// Parses url into target (url, scheme, host, transport). A URL that does not parse gives
// an error of kind kUrl, "parse \"URL\": reason", and leaves target with the url alone.
Error ParseTarget(std::string_view url, PlayTarget& target);

}  // namespace pacelens
