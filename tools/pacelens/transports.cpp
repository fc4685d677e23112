/*
 * Turns a URL into a play target: ParseTarget splits it, lowers the scheme's case and has
 * FindTransport look it up in a constant table. The row found carries the function that creates
 * the player, and targets keep a plain pointer to that row.
 */
#include "tools/pacelens/transports.h"

#include <boost/url/parse.hpp>

#include "tools/pacelens/players.h"
#include "utils/format.h"
#include "utils/utils.h"

namespace pacelens {

namespace {

constexpr TimestampWrap kRtmpWrap = TimestampWrap::kRtmpExtended;
constexpr TimestampWrap kPlainWrap = TimestampWrap::k32Bit;

const Transport kTransports[] = {
    {"rtmp", "rtmp", Carrier::kRtmp, 1935, false, kRtmpWrap, NewRtmpPlayer},
    {"rtmps", "rtmp", Carrier::kRtmp, 443, true, kRtmpWrap, NewRtmpPlayer},
    {"http", "http/ws-flv", Carrier::kHttpFlv, 80, false, kPlainWrap, NewFlvPlayer},
    {"https", "http/ws-flv", Carrier::kHttpFlv, 443, true, kPlainWrap, NewFlvPlayer},
    {"ws", "http/ws-flv", Carrier::kWsFlv, 80, false, kPlainWrap, NewFlvPlayer},
    {"wss", "http/ws-flv", Carrier::kWsFlv, 443, true, kPlainWrap, NewFlvPlayer},
    {"kmp", "kmp", Carrier::kKmp, 6935, false, kPlainWrap, NewKmpPlayer},
};

// The families whose schemes are taken by their beginning, each with its plain entry.
constexpr struct {
  std::string_view prefix;
  // An index into kTransports: moving or inserting a row there means changing these numbers too.
  size_t entry;
} kFamilies[] = {{"http", 2}, {"ws", 4}, {"kmp", 6}};

}  // namespace

std::span<const Transport> Transports() { return kTransports; }

const Transport* FindTransport(std::string_view scheme) {
  for (const Transport& t : kTransports) {
    if (t.scheme == scheme) return &t;
  }
  // Reached only without an exact match: "https" has already taken its own row, while "httpx"
  // falls to the "http" row at index 2.
  for (const auto& family : kFamilies) {
    if (scheme.starts_with(family.prefix)) return &kTransports[family.entry];
  }
  return nullptr;
}

Error ParseTarget(std::string_view url, PlayTarget& target) {
  // Clears old fields in case the parse fails; url must not view target's own strings, which this
  // replaces.
  target = PlayTarget{};
  target.url = std::string(url);
  auto parsed = boost::urls::parse_uri_reference(url);
  // Text without a scheme can still parse, as a relative reference: no error, but a null
  // transport.
  if (!parsed) {
    return Error(ErrorKind::kUrl, Format("parse \"%s\": %s", url, parsed.error().message()));
  }
  target.scheme = ToLowerAscii(parsed->scheme());
  target.host = std::string(parsed->host_address());
  target.transport = FindTransport(target.scheme);
  return {};
}

}  // namespace pacelens
