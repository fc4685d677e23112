#include "utils/log/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace pacelens::log {

std::atomic<int8_t> level{4};

namespace {

std::mutex gMutex;  // one line at a time, header included
thread_local bool tMuted = false;
int gFd = 2;
LineWriter gWriter;
// Held lines and the thread that holds them (none when no thread does).
constexpr size_t kHeldLimit = 64 * 1024;
std::string gHeld;
std::thread::id gHolder;

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "2006/01/02 15:04:05 " in local time. The text changes once a second: it is made
// again only then (localtime_r is far dearer than the clock). The coarse clock (the
// time of the last timer tick, a few milliseconds at most behind) costs nothing next to
// the precise one, which reads the hardware clock: on a fast stream that was a quarter
// of the run. A line shows whole seconds, so the tick is fine enough.
void appendHeader(std::string& out) {
  constexpr size_t kSize = 20;
  thread_local time_t cachedSecond = -1;
  thread_local char cached[kSize];
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cachedSecond) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::string text;
    int year = local.tm_year + 1900;
    appendTwo(text, year / 100);
    appendTwo(text, year % 100);
    text.push_back('/');
    appendTwo(text, local.tm_mon + 1);
    text.push_back('/');
    appendTwo(text, local.tm_mday);
    text.push_back(' ');
    appendTwo(text, local.tm_hour);
    text.push_back(':');
    appendTwo(text, local.tm_min);
    text.push_back(':');
    appendTwo(text, local.tm_sec);
    text.push_back(' ');
    std::memcpy(cached, text.data(), kSize);
    cachedSecond = now.tv_sec;
  }
  out.append(cached, kSize);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write on the log is ignored
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Hands text to the writer or the descriptor. Under gMutex.
void output(std::string_view text) {
  if (gWriter) {
    gWriter(text);
  } else {
    writeAll(gFd, text);
  }
}

void flushHeld() {
  if (gHeld.empty()) return;
  output(gHeld);
  gHeld.clear();  // keeps the storage for the next lines
}

}  // namespace

void formatPrint(std::string_view tag, std::string_view color, std::string_view format,
                 std::span<const FormatArg> args) {
  if (tMuted) return;
  thread_local std::string line;
  line.clear();
  appendHeader(line);
  line.append(color);
  line.append(tag);
  FormatTo(line, format, args);
  line.append(kReset);
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard<std::mutex> lock(gMutex);
  if (gHolder == std::this_thread::get_id()) {
    gHeld += line;
    if (gHeld.size() >= kHeldLimit) flushHeld();
    return;
  }
  if (gHeld.empty()) {
    output(line);
    return;
  }
  gHeld += line;  // after the held lines, in the same write
  flushHeld();
}

void Hold() {
  std::lock_guard<std::mutex> lock(gMutex);
  flushHeld();  // another thread's held lines, if it held before
  gHolder = std::this_thread::get_id();
}

void Flush() {
  std::lock_guard<std::mutex> lock(gMutex);
  flushHeld();
}

void Release() {
  std::lock_guard<std::mutex> lock(gMutex);
  flushHeld();
  gHolder = std::thread::id();
}

ThreadMute::ThreadMute() : was_(tMuted) { tMuted = true; }
ThreadMute::~ThreadMute() { tMuted = was_; }

bool ExchangeThreadMute(bool muted) { return std::exchange(tMuted, muted); }

void setWriter(LineWriter writer) {
  std::lock_guard<std::mutex> lock(gMutex);
  flushHeld();
  gWriter = std::move(writer);
}

void setFd(int fd) {
  std::lock_guard<std::mutex> lock(gMutex);
  flushHeld();
  gWriter = nullptr;
  gFd = fd;
}

}  // namespace pacelens::log
