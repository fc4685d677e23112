// What this process holds, for tests of servers that must let go of each finished
// connection: its threads, and its memory mappings (an exited thread that nobody joins
// keeps its stack mapped).
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

namespace pacelens::test {

inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// ThreadSanitizer keeps mappings of its own for every thread that ever ran, joined or
// not, so under it the count tells nothing about stacks left behind.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kMappingsShowUnjoinedThreads = false;
#else
inline constexpr bool kMappingsShowUnjoinedThreads = true;
#endif

inline size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) n++;
  return n;
}

// Waits until the process runs at most atMost threads; false when the time is up first.
inline bool WaitForThreads(size_t atMost, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (ThreadCount() > atMost) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pacelens::test
