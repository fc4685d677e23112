/*
 * Checks each URL before it joins the list, and splits a watch file into lines that pass through
 * the same check. add tests syntax, scheme, earlier entries and the limit in that order, then
 * appends to urls_, shown_ and where_ together, so one index names the same stream in all three.
 * addFile stops at the first bad line and leaves the URLs of the lines before it in the list.
 */
#include "tools/pacelens/watch/watch_list.h"

#include <boost/url/parse.hpp>

#include "tools/pacelens/analysis/json_lines.h"
#include "tools/pacelens/transports.h"
#include "utils/format.h"
#include "utils/utils.h"

namespace pacelens::watch {

namespace {

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

Error WatchList::add(std::string_view url, std::string_view where) {
  // Messages carry this form, since the raw URL can hold credentials.
  const std::string shown = analysis::SanitizeUrl(url);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Errorf(ErrorKind::kUrl, "watch list, %s: \"%s\" is not a URL (%s)", where, shown,
                  parsed.error().message());
  }
  const std::string scheme = ToLowerAscii(parsed->scheme());
  if (FindTransport(scheme) == nullptr) {
    return Errorf(ErrorKind::kUrl,
                  "watch list, %s: unsupported scheme \"%s\", the supported schemes are %s", where,
                  scheme, kSupportedSchemes);
  }
  for (size_t i = 0; i < urls_.size(); ++i) {
    if (urls_[i] == url) {
      notes_.push_back(
          Format("watch list, %s: %s repeats %s, watched once", where, shown, where_[i]));
      // Success without a new entry: a repeat takes no place, so it passes even when the list is
      // full.
      return {};
    }
    if (shown_[i] == shown) {
      return Errorf(ErrorKind::kUrl,
                    "watch list, %s: %s shows the same as %s (they differ only in "
                    "credentials or query values); watch each stream once",
                    where, shown, where_[i]);
    }
  }
  if (urls_.size() >= limit_) {
    return Errorf(ErrorKind::kLimit,
                  "watch list, %s: more than %d streams, the most one watch takes", where, limit_);
  }
  urls_.emplace_back(url);
  shown_.push_back(shown);
  where_.emplace_back(where);
  return {};
}

Error WatchList::addFile(std::string_view text, std::string_view fileName) {
  if (text.size() > kMaxFileBytes) {
    return Errorf(ErrorKind::kLimit, "watch file %s: larger than %d bytes", fileName,
                  kMaxFileBytes);
  }
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline consumes all that is left, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The comment is cut before trimming, so the blanks between a URL and its comment go too. A #
    // inside a URL also starts a comment.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.find_first_of(" \t") != std::string_view::npos) {
      return Errorf(ErrorKind::kUrl, "watch list, line %d of %s: one URL a line", lineNo, fileName);
    }
    if (Error err = add(line, Format("line %d of %s", lineNo, fileName))) return err;
  }
  return {};
}

}  // namespace pacelens::watch
