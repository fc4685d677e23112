/*
 * Ties each URL scheme to its report label, timestamp wrap and player factory, and turns a URL
 * into a PlayTarget pointing at its row. The table is constant, so those pointers stay valid for
 * the whole run.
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

constexpr const Scheme* scheme(SchemeId id) { return &SchemeOf(id); }

// In the order of Schemes(): the entry of a scheme is at its id.
constexpr Transport kTransports[] = {
    {scheme(SchemeId::kRtmp), "rtmp", kRtmpWrap, NewRtmpPlayer},
    {scheme(SchemeId::kRtmps), "rtmp", kRtmpWrap, NewRtmpPlayer},
    {scheme(SchemeId::kHttp), "http/ws-flv", kPlainWrap, NewFlvPlayer},
    {scheme(SchemeId::kHttps), "http/ws-flv", kPlainWrap, NewFlvPlayer},
    {scheme(SchemeId::kWs), "http/ws-flv", kPlainWrap, NewFlvPlayer},
    {scheme(SchemeId::kWss), "http/ws-flv", kPlainWrap, NewFlvPlayer},
    {scheme(SchemeId::kKmp), "kmp", kPlainWrap, NewKmpPlayer},
};
// FindTransport indexes the table by scheme id with no search, so a row out of step would play a
// URL with another scheme's transport; this stops the build instead.
static_assert([] {
  if (std::size(kTransports) != std::size(kSchemes)) return false;
  for (size_t i = 0; i < std::size(kTransports); i++) {
    if (size_t(kTransports[i].scheme->id) != i) return false;
  }
  return true;
}());

}  // namespace

std::span<const Transport> Transports() { return kTransports; }

const Transport* FindTransport(std::string_view scheme) {
  const Scheme* s = FindSchemeOrFamily(scheme);
  return s ? &kTransports[size_t(s->id)] : nullptr;
}

// The reset comes before the parse, so a reused target keeps nothing of its last URL when this one
// fails; url must therefore not view the target's own strings. A scheme with no row still returns
// success, with a null transport.
Error ParseTarget(std::string_view url, PlayTarget& target) {
  target = PlayTarget{};
  target.url = std::string(url);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return Error(ErrorKind::kUrl, Format("parse \"%s\": %s", url, parsed.error().message()));
  }
  target.scheme = ToLowerAscii(parsed->scheme());
  target.host = std::string(parsed->host_address());
  target.transport = FindTransport(target.scheme);
  return {};
}

}  // namespace pacelens
