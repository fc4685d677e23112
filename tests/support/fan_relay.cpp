/*
 * Copies bytes between many loopback clients and one target port from a single thread, which polls
 * the listener and both sockets of each route. Other threads steer and watch it through atomics
 * alone. The thread owns the sockets it accepts and dials, and closes them when their route or the
 * loop ends.
 */
#include "tests/support/fan_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tests/support/loopback_listener.h"

namespace pacelens::test {

namespace {

using Clock = std::chrono::steady_clock;

// One client and the relay's own connection to the server for it.
struct Route {
  int client = -1;
  int server = -1;
  bool odd = false;  // the 1st, 3rd ... client taken: held by holdEveryOtherFor
};

int dialLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Passes what is there from one side to the other; false once either side is done.
bool pass(int from, int to) {
  char chunk[16384];
  const ssize_t got = ::recv(from, chunk, sizeof chunk, 0);
  ssize_t sent = 0;
  while (got > 0 && sent < got) {
    const ssize_t n = ::send(to, chunk + sent, size_t(got - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  // End of stream (0) and an error (-1) count alike, so one side finishing ends the whole route; a
  // half-close is not carried over.
  return got > 0;
}

void resetNow(int fd) {
  const linger abort{1, 0};  // a close with no linger sends RST
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

FanRelay::FanRelay(uint16_t targetPort, size_t accept) : targetPort_(targetPort), accept_(accept) {
  listener_ = testing::ListenOnLoopback(512, port_);
  if (listener_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

FanRelay::~FanRelay() {
  stop_ = true;
  // The thread polls and accepts on the listener, so it must be gone before the close. When
  // listening failed there is no thread to join.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void FanRelay::holdEveryOtherFor(std::chrono::milliseconds d) {
  heldUntil_ = (Clock::now() + d).time_since_epoch().count();
}

void FanRelay::run() {
  std::vector<Route> routes;
  std::vector<pollfd> waits;
  size_t taken = 0;
  while (!stop_) {
    const bool holding = Clock::now().time_since_epoch().count() < heldUntil_.load();
    waits.clear();
    waits.push_back({listener_, POLLIN, 0});
    for (const Route& r : routes) {
      waits.push_back({r.client, POLLIN, 0});
      // Asking for no events leaves held data in the kernel's buffers, though poll still reports
      // errors and hang-ups.
      waits.push_back({r.server, short(holding && r.odd ? 0 : POLLIN), 0});
    }
    // The 10 ms timeout bounds how late an idle relay notices a stop or the end of a hold.
    if (::poll(waits.data(), waits.size(), 10) < 0) break;
    for (size_t i = 0; i < routes.size(); ++i) {
      Route& r = routes[i];
      // Slot 0 is the listener, so route 1 has its client in slot 3 and its server in slot 4.
      // Routes are removed or added only after this loop, or the slots would no longer match.
      const bool up = waits[1 + 2 * i].revents != 0, down = waits[2 + 2 * i].revents != 0;
      if ((up && !pass(r.client, r.server)) || (down && !pass(r.server, r.client))) {
        ::close(r.client);
        ::close(r.server);
        r.client = -1;
      }
    }
    std::erase_if(routes, [](const Route& r) { return r.client < 0; });
    if (waits[0].revents == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // With accept_ at 2, the third client sees taken at 2 and is reset. A client whose dial fails
    // below has used up a place too.
    if (taken++ >= accept_) {
      resetNow(client);
      ++reset_;
      continue;
    }
    const int server = dialLoopback(targetPort_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    routes.push_back({client, server, relayed_++ % 2 == 0});
  }
  for (const Route& r : routes) {
    ::close(r.client);
    ::close(r.server);
  }
}

}  // namespace pacelens::test
