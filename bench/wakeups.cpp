// bench_wakeups MODE STREAMS SECONDS: what it costs to receive STREAMS paced streams over
// loopback TCP with a thread per stream (MODE threads) or with one epoll loop for all
// (MODE loop). Each stream carries what a 25 fps stream with AAC audio does: a 5 kB
// video message every 40 ms and a 300-byte audio message every 23 ms, each stream at
// its own phase. One sender thread writes them all on time.
//
// Prints the receivers' CPU time as a share of one core, their context switches a
// second, and the messages' bytes received, so that the two designs can be compared on
// the machine at hand before one is built.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kVideoBytes = 5000;
constexpr size_t kAudioBytes = 300;
constexpr auto kVideoEvery = 40ms;
constexpr auto kAudioEvery = std::chrono::microseconds(23220);

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Connected loopback TCP pairs: the sender's ends and the receiver's ends.
void connectPairs(int n, std::vector<int>& send, std::vector<int>& recv) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l, 1024) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("listen");
  }
  for (int i = 0; i < n; i++) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int s = ::accept(l, nullptr, nullptr);
    if (s < 0) die("accept");
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send.push_back(s);
    recv.push_back(c);
  }
  ::close(l);
}

// Writes every stream's messages at their times until stop.
void sendAll(const std::vector<int>& fds, Clock::time_point stop) {
  struct Due {
    Clock::time_point at;
    int stream;
    bool video;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::mt19937 rng(1);
  const auto start = Clock::now() + 50ms;
  for (int i = 0; i < int(fds.size()); i++) {
    due.push({start + std::chrono::microseconds(rng() % 40000), i, true});
    due.push({start + std::chrono::microseconds(rng() % 23220), i, false});
  }
  const std::vector<uint8_t> payload(kVideoBytes, 0x5a);
  while (!due.empty()) {
    Due d = due.top();
    if (d.at >= stop) break;
    due.pop();
    std::this_thread::sleep_until(d.at);
    const size_t n = d.video ? kVideoBytes : kAudioBytes;
    if (::send(fds[size_t(d.stream)], payload.data(), n, MSG_NOSIGNAL) < 0) die("send");
    d.at += d.video ? Clock::duration(kVideoEvery) : Clock::duration(kAudioEvery);
    due.push(d);
  }
}

struct Usage {
  double cpuSeconds = 0;
  long switches = 0;
  uint64_t bytes = 0;
};

Usage threadUsage() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  Usage r;
  r.cpuSeconds = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  r.switches = u.ru_nvcsw + u.ru_nivcsw;
  return r;
}

// Reads what the socket holds; false at its end.
bool drain(int fd, std::vector<uint8_t>& buf, uint64_t& bytes) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      bytes += uint64_t(n);
      if (size_t(n) < buf.size()) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A thread per stream, each waiting on its socket.
Usage receiveThreads(const std::vector<int>& fds) {
  std::mutex mu;
  Usage total;
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, &mu, &total] {
      std::vector<uint8_t> buf(64 * 1024);
      uint64_t bytes = 0;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        if (!drain(fd, buf, bytes)) break;
      }
      Usage u = threadUsage();
      std::lock_guard lk(mu);
      total.cpuSeconds += u.cpuSeconds;
      total.switches += u.switches;
      total.bytes += bytes;
    });
  }
  for (auto& t : threads) t.join();
  return total;
}

// One thread waiting on every socket.
Usage receiveLoop(const std::vector<int>& fds) {
  int ep = ::epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  for (size_t i = 0; i < fds.size(); i++) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e) != 0) die("epoll_ctl");
  }
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t bytes = 0;
  size_t open = fds.size();
  epoll_event events[256];
  while (open > 0) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; i++) {
      const int fd = fds[events[i].data.u64];
      if (!drain(fd, buf, bytes)) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        open--;
      }
    }
  }
  ::close(ep);
  Usage u = threadUsage();
  u.bytes = bytes;
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "threads" && std::string(argv[1]) != "loop")) {
    std::fprintf(stderr, "usage: bench_wakeups threads|loop STREAMS SECONDS\n");
    return 2;
  }
  const bool loop = std::string(argv[1]) == "loop";
  const int streams = std::clamp(std::atoi(argv[2]), 1, 1000);
  const int seconds = std::clamp(std::atoi(argv[3]), 1, 600);

  std::vector<int> sendFds, recvFds;
  connectPairs(streams, sendFds, recvFds);
  const auto start = Clock::now();
  std::thread sender([&] {
    sendAll(sendFds, start + std::chrono::seconds(seconds));
    for (int fd : sendFds) ::shutdown(fd, SHUT_WR);
  });
  const Usage u = loop ? receiveLoop(recvFds) : receiveThreads(recvFds);
  sender.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s: %d streams, %.1f s: receivers %.1f%% of one core, %.0f switches/s, %.1f MB\n",
              loop ? "loop" : "threads", streams, wall, 100 * u.cpuSeconds / wall,
              double(u.switches) / wall, double(u.bytes) / 1e6);
  return 0;
}
