#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace pacelens::test {

namespace {

constexpr int kPollMs = 10;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Copies what one read gives from `from` to `to`; false at the end or on an error.
bool copy(int from, int to, std::atomic<uint64_t>* count) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buf + done, size_t(n - done));
    if (w <= 0) return false;
    done += w;
  }
  if (count) *count += uint64_t(n);
  return true;
}

// A client and its connection to the server; -1 once closed.
struct Pair {
  int client = -1;
  int server = -1;
  size_t index = 0;  // in the order taken
};

void closePair(Pair& p) {
  ::close(p.client);
  ::close(p.server);
  p.client = p.server = -1;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t targetPort, size_t accept) : targetPort_(targetPort), accept_(accept) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 256) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void TcpRelay::holdFor(std::chrono::milliseconds d, size_t every) {
  holdEvery_ = every == 0 ? 1 : every;
  holdUntilNs_ = nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void TcpRelay::run() {
  std::vector<Pair> pairs;
  size_t taken = 0;
  std::vector<pollfd> fds;
  while (!stop_) {
    const bool holding = nowNs() < holdUntilNs_.load();
    const size_t every = holdEvery_.load();
    fds.assign(1, pollfd{listener_, POLLIN, 0});
    for (const Pair& p : pairs) {
      const bool held = holding && p.index % every == 0;
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, short(held ? 0 : POLLIN), 0});
    }
    if (::poll(fds.data(), fds.size(), kPollMs) < 0) break;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      const short up = fds[1 + 2 * i].revents, down = fds[2 + 2 * i].revents;
      if ((up & (POLLIN | POLLHUP | POLLERR)) && !copy(p.client, p.server, nullptr)) {
        closePair(p);
      } else if ((down & (POLLIN | POLLHUP | POLLERR)) && !copy(p.server, p.client, &downstream_)) {
        closePair(p);
      }
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (taken++ >= accept_) {
      // A close with a zero linger sends RST.
      const linger now{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(client);
      ++reset_;
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(targetPort_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    pairs.push_back({client, server, relayed_++});
  }
  for (Pair& p : pairs) closePair(p);
}

}  // namespace pacelens::test
