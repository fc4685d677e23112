// The URL schemes of the streams, each with the facts every layer needs: the family
// that speaks it, whether it runs over TLS, and the port it connects to by default. This
// is the one place that looks at a scheme's text: the dialers, the protocols and the
// tool's transport table all ask it.
//
//   const Scheme* s = FindScheme(url.scheme());          // in any case
//   if (s == nullptr || s->family != SchemeFamily::kWs)  // not a WebSocket URL
//   const uint16_t port = url.has_port() ? ... : s->defaultPort;
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pacelens {

enum class SchemeFamily : uint8_t { kRtmp, kHttp, kWs, kKmp };

// Also each scheme's place in Schemes().
enum class SchemeId : uint8_t { kRtmp, kRtmps, kHttp, kHttps, kWs, kWss, kKmp };

struct Scheme {
  SchemeId id;
  std::string_view name;  // lower case, as the output names it
  SchemeFamily family;
  bool tls;
  uint16_t defaultPort;
};

inline constexpr Scheme kSchemes[] = {
    {SchemeId::kRtmp, "rtmp", SchemeFamily::kRtmp, false, 1935},
    {SchemeId::kRtmps, "rtmps", SchemeFamily::kRtmp, true, 443},
    {SchemeId::kHttp, "http", SchemeFamily::kHttp, false, 80},
    {SchemeId::kHttps, "https", SchemeFamily::kHttp, true, 443},
    {SchemeId::kWs, "ws", SchemeFamily::kWs, false, 80},
    {SchemeId::kWss, "wss", SchemeFamily::kWs, true, 443},
    {SchemeId::kKmp, "kmp", SchemeFamily::kKmp, false, 6935},
};

constexpr std::span<const Scheme> Schemes() { return kSchemes; }
constexpr const Scheme& SchemeOf(SchemeId id) { return kSchemes[size_t(id)]; }

// The scheme of that name, in any case; null for any other.
const Scheme* FindScheme(std::string_view name);

// As FindScheme; and for a name that only begins with "http", "ws" or "kmp", the plain
// scheme of that family (the tool has always played those so, and their dialers then
// refuse the name in their own words). Null for any other.
const Scheme* FindSchemeOrFamily(std::string_view name);

}  // namespace pacelens
