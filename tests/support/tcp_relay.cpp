/*
 * Relays one TCP connection on a thread of its own, with a hold on the server-to-client direction.
 * The constructor listens and starts run(), which accepts a client, only then connects to the
 * target, and copies until either side ends or stop_ is set. The test's thread and run() share
 * just the atomics, so holdFor works in the middle of a transfer.
 */
#include "tests/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pacelens::test {

namespace {

// The longest a poll sleeps, and so roughly how late a stop or the end of a hold is noticed.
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
  // write may take only part of the buffer, so it repeats from where it stopped.
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buf + done, size_t(n - done));
    if (w <= 0) return false;
    done += w;
  }
  if (count) *count += uint64_t(n);
  return true;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t targetPort) : targetPort_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  // Started last, once port_ is set; after a failed setup there is no thread, hence the joinable
  // check in the destructor.
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed after the join because run() polls this descriptor.
  if (listener_ >= 0) ::close(listener_);
}

void TcpRelay::holdFor(std::chrono::milliseconds d) {
  // Replaces an earlier hold rather than adding to it, so a shorter one can end it sooner.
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
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target)) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  while (!stop_) {
    const bool held = nowNs() < holdUntilNs_.load();
    // poll reports a hang-up even with no events asked for, so the copy below tests held as well.
    pollfd p[2] = {{client, POLLIN, 0}, {server, short(held ? 0 : POLLIN), 0}};
    if (::poll(p, 2, kPollMs) < 0) break;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !copy(client, server, nullptr)) break;
    if (!held && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
        !copy(server, client, &downstream_)) {
      break;
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace pacelens::test
