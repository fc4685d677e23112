// The transports this tool plays, in one table: what each scheme is called in the
// output, where it connects by default, whether it runs over TLS, how its timestamps
// wrap, and the player that plays it. Code that needs any of these asks the table;
// nothing else looks at a scheme's text.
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

namespace pacelens {

class Player;
class PlayObserver;
struct PlayOptions;
struct PlayTarget;

// How a transport carries the stream.
enum class Carrier : uint8_t {
  kRtmp,     // RTMP chunk streams
  kHttpFlv,  // an FLV file over an HTTP response
  kWsFlv,    // FLV tags in WebSocket messages
  kKmp,      // FLV tags in KMP frames over KCP
};

struct Transport {
  std::string_view scheme;  // "rtmps": as the JSON start event and the metrics name it
  std::string_view label;   // the report's label: "rtmp", "http/ws-flv" or "kmp"
  Carrier carrier;
  uint16_t defaultPort;
  bool tls;
  TimestampWrap wrap;
  std::unique_ptr<Player> (*newPlayer)(const PlayTarget& target, const PlayOptions& options,
                                       PlayObserver* observer);
};

// Every transport, in the order of kSupportedSchemes.
std::span<const Transport> Transports();

// The transport of a scheme (in lower case): its own entry, or for a scheme that only
// begins with "http", "ws" or "kmp" the plain entry of that family, as the players
// have always taken them. Null for any other scheme.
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
    return transport ? transport->scheme : std::string_view(scheme);
  }
};

// Parses url into target (url, scheme, host, transport). A URL that does not parse gives
// an error of kind kUrl, "parse \"URL\": reason", and leaves target with the url alone.
Error ParseTarget(std::string_view url, PlayTarget& target);

}  // namespace pacelens
