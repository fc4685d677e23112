/*
 * Decides whether a connection goes through an HTTP proxy. ProxyFromEnvironment gathers the
 * settings as plain text, and ProxyFor picks the value for a secure or plain target, lets
 * NoProxyMatches veto it, then parses it into host, port and Basic authorization. Addresses are
 * compared in binary form and names as lower-case text. Nothing is cached, and a bad proxy value
 * shows up only in ProxyFor, when it would be used.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "utils/format.h"
#include "utils/scheme.h"
#include "utils/utils.h"

namespace pacelens::net {

namespace {

// A variable set to the empty string counts as unset, so the lower-case name is still tried; when
// both have a value the upper-case one wins.
std::string getEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Ip {
  int family = 0;  // AF_INET, AF_INET6 or 0 when not an address
  std::array<uint8_t, 16> bytes{};
};

// Takes IPv6 with or without brackets. An IPv4 address fills the first 4 bytes and leaves the rest
// zero, so two addresses of one family can be compared as whole arrays.
Ip parseIp(std::string_view text) {
  Ip ip;
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
  }
  return ip;
}

// cidr must contain a '/', which the caller checks. Families must agree, so an IPv4 range does not
// match an IPv6 host.
bool inCidr(const Ip& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  Ip net = parseIp(cidr.substr(0, slash));
  if (net.family == 0 || net.family != ip.family) return false;
  const int maxBits = ip.family == AF_INET ? 32 : 128;
  int bits = 0;
  std::string_view len = cidr.substr(slash + 1);
  // Three digits are enough for 128 and keep bits at 999 or less, so the sum cannot overflow.
  if (len.empty() || len.size() > 3) return false;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > maxBits) return false;
  for (int i = 0; i < bits; ++i) {
    const uint8_t mask = uint8_t(0x80 >> (i % 8));
    if ((ip.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended into the neighbouring bits. "a:b"
    // becomes 0x613A62, whose four 6-bit groups 24, 19, 41 and 34 give "YTpi".
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are padded with zero bits, and '=' fills the group to four
  // characters: "a" gives "YQ==" and "a:" gives "YTo=".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

ProxyConfig ProxyFromEnvironment() {
  return {getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
          getEnvAny("NO_PROXY", "no_proxy")};
}

bool NoProxyMatches(const std::string& noProxy, const std::string& hostIn, uint16_t port) {
  std::string host = ToLowerAscii(hostIn);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const Ip hostIp = parseIp(host);
  std::string_view list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = ToLowerAscii(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIp.family != 0 && inCidr(hostIp, entry)) return true;
      continue;
    }
    // Tried before the port is split off, since the last colon of an address like "::1" would be
    // taken for the start of a port.
    if (Ip ip = parseIp(entry); ip.family != 0) {
      if (hostIp.family == ip.family && hostIp.bytes == ip.bytes) return true;
      continue;
    }
    // host[:port], "*.domain" and ".domain" (subdomains only).
    std::string_view name = entry;
    // An entry with a port covers that port alone, and the comparison is textual:
    // "example.com:080" does not match port 80.
    if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      std::string_view p = name.substr(colon + 1);
      if (p != std::to_string(port)) continue;
      name = name.substr(0, colon);
    }
    // Drops only the star. The dot that stays makes "*.example.com" match a.example.com but
    // neither example.com nor badexample.com.
    if (name.starts_with("*.")) name.remove_prefix(1);
    if (name.starts_with(".")) {
      if (endsWith(host, name)) return true;
      continue;
    }
    if (host == name) return true;
    // A bare name covers its subdomains too, and the dot check keeps "example.com" from matching
    // notexample.com. Equal names have returned above, so host is longer here and the index stays
    // in range.
    if (endsWith(host, name) && host[host.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

Error ProxyFor(const ProxyConfig& config, bool secure, const std::string& host, uint16_t port,
               Proxy& proxy) {
  // The early return below is a success without a proxy, so the caller must not see values left
  // from an earlier call.
  proxy = Proxy{};
  std::string value = secure ? config.httpsProxy : config.httpProxy;
  if (value.empty() || NoProxyMatches(config.noProxy, host, port)) return {};
  // Allows the short form "proxy:3128", in which "proxy" would otherwise be read as the scheme.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto u = boost::urls::parse_uri(value);
  if (!u || !u->has_authority() || u->host_address().empty()) {
    return Errorf(ErrorKind::kUrl, "invalid proxy address %s", value);
  }
  const Scheme* scheme = FindScheme(u->scheme());
  if (scheme == nullptr || scheme->id != SchemeId::kHttp) {
    return Errorf(ErrorKind::kUrl, "proxy: unsupported proxy scheme %s", std::string(u->scheme()));
  }
  proxy.use = true;
  proxy.host = std::string(u->host_address());
  proxy.port = u->has_port() ? u->port_number() : scheme->defaultPort;
  if (u->has_userinfo()) {
    // user() and password() undo percent-encoding, so "p%40ss" in the URL is sent as "p@ss".
    // Without a password the colon still follows the name.
    proxy.authorization =
        "Basic " + base64(std::string(u->user()) + ":" + std::string(u->password()));
  }
  return {};
}

}  // namespace pacelens::net
