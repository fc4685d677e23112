#include "utils/log/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace pacelens::log {

std::atomic<int8_t> level{4};

namespace {

std::mutex gMutex;  // one line at a time, header included
thread_local bool tMuted = false;
int gFd = 2;
LineWriter gWriter;

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "2006/01/02 15:04:05 " in local time.
void appendHeader(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  int year = local.tm_year + 1900;
  appendTwo(out, year / 100);
  appendTwo(out, year % 100);
  out.push_back('/');
  appendTwo(out, local.tm_mon + 1);
  out.push_back('/');
  appendTwo(out, local.tm_mday);
  out.push_back(' ');
  appendTwo(out, local.tm_hour);
  out.push_back(':');
  appendTwo(out, local.tm_min);
  out.push_back(':');
  appendTwo(out, local.tm_sec);
  out.push_back(' ');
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
  if (gWriter) {
    gWriter(line);
  } else {
    writeAll(gFd, line);
  }
}

ThreadMute::ThreadMute() : was_(tMuted) { tMuted = true; }
ThreadMute::~ThreadMute() { tMuted = was_; }

void setWriter(LineWriter writer) {
  std::lock_guard<std::mutex> lock(gMutex);
  gWriter = std::move(writer);
}

void setFd(int fd) {
  std::lock_guard<std::mutex> lock(gMutex);
  gWriter = nullptr;
  gFd = fd;
}

}  // namespace pacelens::log
