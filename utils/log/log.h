// The console log: every diagnostic line of the program goes through Error, Info or
// Debug. A line is "YYYY/MM/DD hh:mm:ss " (local time), a colour escape, the tag, the
// message, the reset escape and a line feed, written with one write call under a lock
// so lines from different threads never interleave.
//
// A thread that reports many lines in a row (the entry reading a fast stream) holds
// them back and writes them in one call when it is about to wait for input:
//
//   log::Hold();      // this thread's lines now gather in a buffer
//   ...               // Flush() before every wait, so a live stream's lines show at once
//   log::Release();   // written out; lines go one by one again
//
// A line from any other thread writes out the held lines and itself at once: it is never
// delayed, and the order of lines is the order they were made in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/format.h"

namespace pacelens::log {

inline constexpr std::string_view kRed = "\33[31m";
inline constexpr std::string_view kBlue = "\33[34m";
inline constexpr std::string_view kReset = "\33[0m";

// Process-wide verbosity. Nothing in the program changes it.
extern std::atomic<int8_t> level;

// Builds the line text (colour, tag, message, reset) and hands it to the line logger.
void formatPrint(std::string_view tag, std::string_view color, std::string_view format,
                 std::span<const FormatArg> args);

// Where finished lines go: by default one write(2) to standard error. Tests and
// benchmarks may divert them; pass nullptr to restore standard error. A call gets one
// or more whole lines (more when they were held).
using LineWriter = std::function<void(std::string_view lines)>;
void setWriter(LineWriter writer);
// Writes to the given file descriptor instead of standard error.
void setFd(int fd);

// Drops the lines of the calling thread while it lives: a watch session runs its
// transports under one, since the watch writes lines of its own for them.
class ThreadMute {
 public:
  ThreadMute();
  ~ThreadMute();
  ThreadMute(const ThreadMute&) = delete;
  ThreadMute& operator=(const ThreadMute&) = delete;

 private:
  bool was_;
};

// Sets the calling thread's mute state and gives the one it had: a loop that runs several
// sessions on one thread keeps each session's own as it switches between them.
bool ExchangeThreadMute(bool muted);

// Lines from the calling thread gather until Flush, Release or a full buffer (64 KiB).
void Hold();
// Writes the held lines in one call. Any thread; harmless when nothing is held.
void Flush();
// Flush, and lines go out one by one again.
void Release();

namespace detail {
template <typename... Args>
void print(int8_t threshold, std::string_view tag, std::string_view color, std::string_view format,
           const Args&... args) {
  if (level.load(std::memory_order_relaxed) < threshold) return;
  if constexpr (sizeof...(Args) == 0) {
    formatPrint(tag, color, format, {});
  } else {
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    formatPrint(tag, color, format, list);
  }
}
}  // namespace detail

template <typename... Args>
void Error(std::string_view format, const Args&... args) {
  detail::print(1, "[E] ", kRed, format, args...);
}
template <typename... Args>
void Info(std::string_view format, const Args&... args) {
  detail::print(3, "[I] ", kBlue, format, args...);
}
template <typename... Args>
void Debug(std::string_view format, const Args&... args) {
  detail::print(4, "[D] ", kBlue, format, args...);
}

}  // namespace pacelens::log
