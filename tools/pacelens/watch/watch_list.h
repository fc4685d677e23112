// The list of streams a watch plays: URLs from the command line and from watch files
// (one URL a line; "#" starts a comment; blank lines are skipped).
//
// Bounded: at most kMaxStreams streams, and a watch file of at most kMaxFileBytes, so
// a wrong file (a recording, a log) is refused instead of filling memory.
//
// Each stream is watched once. A URL given twice is watched once (a note says so); two
// different URLs that show the same (they differ only in credentials or query values)
// are refused, since their lines and metrics could not be told apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace pacelens::watch {

inline constexpr size_t kMaxStreams = 1000;
inline constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

class WatchList {
 public:
  explicit WatchList(size_t limit = kMaxStreams) : limit_(limit) {}

  // Adds one URL; where names it in errors and notes ("argument 2", "line 4 of F").
  // Fails (kUrl) for a URL that does not parse or names a scheme we do not play, for
  // one that shows the same as another, and (kLimit) past the limit.
  Error add(std::string_view url, std::string_view where);
  // Adds the URLs of a watch file's text; fileName is for errors and notes.
  Error addFile(std::string_view text, std::string_view fileName);

  const std::vector<std::string>& urls() const { return urls_; }
  // The URLs as shown (analysis::SanitizeUrl), in the same order.
  const std::vector<std::string>& shown() const { return shown_; }
  // Lines for the log: the repeats watched once.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  size_t limit_;
  std::vector<std::string> urls_;
  std::vector<std::string> shown_;
  std::vector<std::string> where_;
  std::vector<std::string> notes_;
};

}  // namespace pacelens::watch
