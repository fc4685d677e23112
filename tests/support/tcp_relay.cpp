/*
 * Relays one client to the target port from a single thread, which polls both sockets and owns
 * them. The test's thread reaches it through atomics: stop_ ends it, holdUntilNs_ pauses reading
 * from the server, and downstream_ counts what the client was sent. Without a delay, bytes are
 * copied straight on; with one, they wait in a queue with their due times. Hold and due times
 * share one steady clock.
 */
#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

#include "tests/support/loopback_listener.h"

namespace pacelens::test {

namespace {

// The longest one poll waits, and so about how late an idle relay notices stop_ or the end of a
// hold.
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

bool writeAll(int to, const char* data, size_t n) {
  // write may take only part of the bytes, so it is repeated from where it stopped.
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(to, data + done, n - done);
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

// Copies what one read gives from `from` to `to`; false at the end or on an error.
bool copy(int from, int to, std::atomic<uint64_t>* count) {
  char buf[16384];
  const ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0 || !writeAll(to, buf, size_t(n))) return false;
  if (count) *count += uint64_t(n);
  return true;
}

// The server's bytes on their way to the client, each read with the time it is due.
struct Delayed {
  int64_t dueNs;
  std::string bytes;
};

}  // namespace

TcpRelay::TcpRelay(uint16_t targetPort, std::chrono::milliseconds delay)
    : targetPort_(targetPort), delay_(delay) {
  listener_ = testing::ListenOnLoopback(4, port_);
  if (listener_ < 0) return;
  // Started last, because run uses listener_ and the other members from its first step.
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  // Joined before the listener is closed, since the thread may still be polling it.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void TcpRelay::holdFor(std::chrono::milliseconds d) {
  // A new call replaces the earlier hold rather than adding to it, so a shorter one can end it
  // sooner.
  holdUntilNs_ = nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void TcpRelay::run() {
  int client = -1;
  while (!stop_ && client < 0) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = loopback(targetPort_);
  // When the target refuses, the client sees its accepted connection close.
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target)) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  std::deque<Delayed> delayed;
  bool serverOpen = true;
  // After the server's end the loop goes on until the queue is empty.
  while (!stop_ && (serverOpen || !delayed.empty())) {
    const int64_t now = nowNs();
    const bool held = now < holdUntilNs_.load();
    int waitMs = kPollMs;
    if (!delayed.empty()) {
      // Rounds up to whole milliseconds: 2,300,000 ns left gives 3 ms, and 300,000 ns gives 1
      // rather than a poll that returns at once. Overdue bytes give 0.
      waitMs =
          int(std::clamp<int64_t>((delayed.front().dueNs - now + 999999) / 1000000, 0, kPollMs));
    }
    // During a hold the server is not polled for input, so its bytes stay in the socket buffers.
    // Those already queued still leave when due.
    pollfd p[2] = {{client, POLLIN, 0}, {server, short(held || !serverOpen ? 0 : POLLIN), 0}};
    if (::poll(p, 2, waitMs) < 0) break;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !copy(client, server, nullptr)) break;
    // held is tested again because poll reports a hang-up or an error even when no events were
    // asked for.
    if (!held && serverOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (delay_.count() == 0) {
        if (!copy(server, client, &downstream_)) break;
      } else {
        char buf[16384];
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n > 0) {
          // The delay is the same for every read, so due times never decrease and the front is the
          // earliest.
          delayed.push_back({nowNs() + delay_.count(), std::string(buf, size_t(n))});
        } else {
          serverOpen = false;  // what is on its way still goes
        }
      }
    }
    while (!delayed.empty() && delayed.front().dueNs <= nowNs()) {
      if (!writeAll(client, delayed.front().bytes.data(), delayed.front().bytes.size())) {
        // An empty queue and a closed server make the outer loop end too.
        delayed.clear();
        serverOpen = false;
        break;
      }
      downstream_ += delayed.front().bytes.size();
      delayed.pop_front();
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace pacelens::test
