/*
 * Passes datagrams between a client and a target through a queue ordered by delivery time. One
 * thread does all the relaying: it sends what is due, sleeps in poll, then reads both sockets and
 * draws each datagram's fate from a seeded generator. The front socket faces the client and the
 * back socket the target. Start has to succeed before traffic flows, and Stop joins the thread
 * while leaving the counts readable.
 */
#include "tests/support/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "utils/format.h"

namespace pacelens::test {
namespace {

using Clock = std::chrono::steady_clock;
// Datagrams held at once; beyond this the relay drops, as a full router queue would.
constexpr size_t kQueueLimit = 20000;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  // Large buffers absorb bursts while the thread is busy. The kernel may grant less, and the
  // result isn't checked.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

}  // namespace

// After Start the relay thread alone uses the sockets, client, rng and queue. The counts are also
// read by callers, so countsMu guards them.
struct LossyRelay::State {
  int front = -1;  // clients send here
  int back = -1;   // connected to the target
  sockaddr_in client{};
  bool haveClient = false;
  std::mt19937 rng;
  struct Held {
    bool toTarget;
    std::vector<uint8_t> data;
  };
  // Keyed by due time, so a datagram with a shorter delay overtakes earlier ones. A multimap keeps
  // entries that share a due time, in insertion order.
  std::multimap<Clock::time_point, Held> queue;
  mutable std::mutex countsMu;
  LossyRelayCounts counts;

  ~State() {
    if (front >= 0) ::close(front);
    if (back >= 0) ::close(back);
  }
};

LossyRelay::LossyRelay(uint16_t targetPort, LossyRelayOptions options)
    : targetPort_(targetPort), options_(options) {}

LossyRelay::~LossyRelay() { Stop(); }

Error LossyRelay::Start() {
  // Built locally, so an early error return closes whichever sockets were opened.
  auto st = std::make_unique<State>();
  st->rng.seed(options_.seed);
  st->front = udpSocket();
  st->back = udpSocket();
  if (st->front < 0 || st->back < 0) return Errorf("relay socket: %s", std::strerror(errno));
  sockaddr_in any = loopback(0);
  if (::bind(st->front, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
    return Errorf("relay bind: %s", std::strerror(errno));
  }
  sockaddr_in target = loopback(targetPort_);
  // Connecting makes the kernel accept only the target's datagrams on this socket and report
  // refused sends on it.
  if (::connect(st->back, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
    return Errorf("relay connect: %s", std::strerror(errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(st->front, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  // The state must be in place before the thread starts, because run dereferences it at once.
  state_ = std::move(st);
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return {};
}

void LossyRelay::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

LossyRelayCounts LossyRelay::counts() const {
  if (!state_) return {};
  std::lock_guard lk(state_->countsMu);
  return state_->counts;
}

void LossyRelay::run() {
  State& st = *state_;
  std::uniform_real_distribution<double> chance(0, 1);
  std::vector<uint8_t> buf(65536);

  auto schedule = [&](bool toTarget, const uint8_t* d, size_t n) {
    std::lock_guard lk(st.countsMu);
    st.counts.received++;
    // chance lies in [0, 1), so with the strict comparison a loss of 0 drops nothing and 1 drops
    // everything.
    if (chance(st.rng) < options_.loss) {
      st.counts.dropped++;
      return;
    }
    int copies = 1;
    if (chance(st.rng) < options_.duplicate) {
      copies = 2;
      st.counts.duplicated++;
    }
    // Each copy draws its own delay, so duplicates can arrive apart or out of order. With delayMs
    // 30, a jitter draw of 7 and a reorder hold of 17, a copy leaves after 54 ms.
    for (int c = 0; c < copies; c++) {
      uint32_t delay = options_.delayMs;
      if (options_.jitterMs) delay += st.rng() % (options_.jitterMs + 1);
      if (chance(st.rng) < options_.reorder) {
        // Held back long enough for the datagrams after it to overtake.
        delay += 5 + st.rng() % 20;
        st.counts.reordered++;
      }
      if (st.queue.size() >= kQueueLimit) {
        // Counted per copy, so a duplicated datagram can add two drops when the queue is full.
        st.counts.dropped++;
        continue;
      }
      st.queue.emplace(Clock::now() + std::chrono::milliseconds(delay),
                       State::Held{toTarget, std::vector<uint8_t>(d, d + n)});
    }
  };

  while (!stop_) {
    // Release what is due.
    auto now = Clock::now();
    while (!st.queue.empty() && st.queue.begin()->first <= now) {
      auto& held = st.queue.begin()->second;
      if (held.toTarget) {
        ::send(st.back, held.data.data(), held.data.size(), 0);
      } else if (st.haveClient) {
        ::sendto(st.front, held.data.data(), held.data.size(), 0,
                 reinterpret_cast<sockaddr*>(&st.client), sizeof st.client);
      }
      // held refers into this entry, so the erase has to come after the send.
      st.queue.erase(st.queue.begin());
    }
    int timeout = 10;
    if (!st.queue.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(st.queue.begin()->first -
                                                                        Clock::now());
      // An overdue entry gives 0, and the cap of 10 ms bounds how long a stop request waits in
      // poll.
      timeout = int(std::clamp<int64_t>(wait.count(), 0, 10));
    }
    pollfd fds[2] = {{st.front, POLLIN, 0}, {st.back, POLLIN, 0}};
    if (::poll(fds, 2, timeout) <= 0) continue;
    // The cap of 256 keeps a busy side from starving the other socket or the release of due
    // datagrams.
    for (int i = 0; i < 256; i++) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(st.front, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      // The first sender becomes the client for good; datagrams from other source ports are read
      // and discarded uncounted.
      if (!st.haveClient) {
        st.client = from;
        st.haveClient = true;
      }
      if (from.sin_port == st.client.sin_port) schedule(true, buf.data(), size_t(n));
    }
    for (int i = 0; i < 256; i++) {
      // A refused send to the target shows here as an error; it is simply dropped.
      ssize_t n = ::recv(st.back, buf.data(), buf.size(), 0);
      if (n < 0) {
        // An empty socket ends the batch, while other errors are skipped so that datagrams queued
        // behind them are still read.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;
      }
      schedule(false, buf.data(), size_t(n));
    }
  }
}

}  // namespace pacelens::test
