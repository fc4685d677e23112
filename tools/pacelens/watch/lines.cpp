/*
 * Builds the text of a watch's log lines from plain values and filters error texts before they
 * join one. The line builders keep no state and share one number formatter. ShownError swaps the
 * URL for its shown form, then drops the whole text if a piece that secretsOf takes from the URL,
 * as written or decoded, is still in it.
 */
#include "tools/pacelens/watch/lines.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace pacelens::watch {

namespace {

// A number with a fixed count of decimals.
std::string fixed(double v, int decimals) {
  char buf[64];
  // NaN and infinity print as 0; the buffer cuts longer numbers at 63 characters.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::isfinite(v) ? v : 0.0);
  return buf;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search goes on after the inserted text: if to contains from, as when url and shown are
  // equal, searching from the same place would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b+c" gives "a b c"; a "%" without two hex digits after it stays as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// What the shown form of url hides: the userinfo (whole and each part), every query
// value (a parameter without "=" whole), the fragment; as written and decoded.
std::vector<std::string> secretsOf(std::string_view url) {
  std::vector<std::string> parts;
  // The fragment is cut off first, so that a "?" or "&" inside it is not read as part of the
  // query.
  const size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    parts.emplace_back(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  const size_t scheme = url.find("://");
  std::string_view rest = url;
  // A "/" or "?" before the "://" means that it lies in a path or query, so there is no authority
  // to read.
  if (scheme != std::string_view::npos && url.find_first_of("/?") >= scheme) {
    rest = url.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    // The last "@" ends the userinfo, so a password that holds an "@" stays whole.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      parts.emplace_back(userinfo);
      const size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        parts.emplace_back(userinfo.substr(0, colon));
        parts.emplace_back(userinfo.substr(colon + 1));
      }
    }
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (true) {
      const size_t amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      const size_t eq = param.find('=');
      // Only the first "=" splits: "k=a=b&flag" gives "a=b" and "flag".
      parts.emplace_back(eq == std::string_view::npos ? param : param.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  std::vector<std::string> out;
  for (const std::string& p : parts) {
    // An empty piece would be found in every text and so blank every error.
    if (p.empty()) continue;
    out.push_back(p);
    if (std::string d = percentDecoded(p); d != p && !d.empty()) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

std::string WentUpLine(std::string_view shown, double firstFrameS) {
  return std::string(shown) + " went up first_frame=" + fixed(firstFrameS, 3) + "s";
}

std::string WentDownLine(std::string_view shown, std::string_view reason,
                         std::chrono::milliseconds retry, std::string_view error) {
  std::string line = std::string(shown) + " went down reason=" + std::string(reason) +
                     " retry=" + fixed(retry.count() / 1000.0, 1) + "s";
  if (!error.empty()) {
    line += ": ";
    line += error;
  }
  return line;
}

std::string IntervalLine(std::string_view shown, const StreamSnapshot& s) {
  std::string line(shown);
  switch (s.state) {
    case StreamState::kConnecting:
      return line + " connecting for=" + fixed(s.stateForS, 0) + "s";
    case StreamState::kDown:
      return line + " down for=" + fixed(s.stateForS, 0) + "s reason=" + s.reason;
    case StreamState::kUp:
      break;
  }
  const double span = s.intervalS > 0 ? s.intervalS : 1;
  // Without video frames in the interval, the fps is that of the audio frames.
  const int64_t frames = s.videoFrames > 0 ? s.videoFrames : s.audioFrames;
  line += " up fps=" + fixed(frames / span, 1);
  // 1015000 bytes over 10 s are 8120000 bits, which gives 812 kbit/s.
  line += " bitrate=" + fixed(s.bytes * 8 / span / 1000, 0) + "kbit/s";
  line += " lag=" + (s.lagMs ? fixed(*s.lagMs / 1000, 3) + "s" : std::string("-"));
  line += " stalls=" + std::to_string(s.stalls);
  return line;
}

std::string ShownError(std::string_view text, std::string_view url, std::string_view shown) {
  std::string out(text);
  // Must come before the check below: the full URL contains its own pieces, so an error that
  // quotes it would be dropped.
  replaceAll(out, url, shown);
  for (const std::string& secret : secretsOf(url)) {
    if (out.find(secret) != std::string::npos) return {};
  }
  return out;
}

}  // namespace pacelens::watch
