#include "net/tcp_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "utils/format.h"

namespace pacelens::net {

namespace {

// strerror in the lower-case form network errors are printed with.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return Format("%s:%d", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return Format("[%s]:%d", host, port);
  }
  return {};
}

class TcpConn final : public Conn {
 public:
  TcpConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TcpConn() override { ::close(fd_); }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    // A deadline that has passed fails the read even when data is waiting, so a peer
    // that trickles bytes cannot stretch it.
    if (deadlinePassed()) return {0, opError(ErrorKind::kTimeout, "read", "i/o timeout")};
    while (true) {
      if (closed_.load(std::memory_order_acquire))
        return {0, opError(ErrorKind::kClosed, "read", "use of closed network connection")};
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF()};
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return {0, opError(ErrnoKind(err), "read", errnoText(err))};
      }
      // Nothing buffered: wait for data, at most until the deadline.
      int timeoutMs = -1;
      int64_t deadline = deadlineNs_.load(std::memory_order_acquire);
      if (deadline != 0) {
        int64_t now = Clock::now().time_since_epoch().count();
        if (now >= deadline) return {0, opError(ErrorKind::kTimeout, "read", "i/o timeout")};
        int64_t ms = (deadline - now + 999999) / 1000000;
        timeoutMs = ms > 1000000 ? 1000000 : static_cast<int>(ms);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) < 0 && errno != EINTR) {
        return {0, opError(ErrnoKind(errno), "read", errnoText(errno))};
      }
    }
  }

  IoResult Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load(std::memory_order_acquire)) {
        return {done, opError(ErrorKind::kClosed, "write", "use of closed network connection")};
      }
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, opError(ErrnoKind(errno), "write", errnoText(errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  void SetReadDeadline(Clock::time_point deadline) override {
    deadlineNs_.store(deadline.time_since_epoch().count(), std::memory_order_release);
  }

  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked poll
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  bool deadlinePassed() const {
    const int64_t deadline = deadlineNs_.load(std::memory_order_acquire);
    return deadline != 0 && Clock::now().time_since_epoch().count() >= deadline;
  }

  Error opError(ErrorKind kind, const char* op, const std::string& what) const {
    return Errorf(kind, "%s tcp %s->%s: %s", op, local_, remote_, what);
  }

  int fd_;
  std::string local_;
  std::string remote_;
  std::atomic<int64_t> deadlineNs_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::unique_ptr<Conn>, Error> DialTcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return {nullptr, Errorf(ErrorKind::kDial, "dial tcp: lookup %s: %s", host, why)};
  }
  Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string remote = addrText(ai->ai_addr);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf(ErrorKind::kDial, "dial tcp %s: socket: %s", remote, errnoText(errno));
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int err = errno;
      const ErrorKind kind =
          ErrnoKind(err) == ErrorKind::kOther ? ErrorKind::kDial : ErrnoKind(err);
      last = Errorf(kind, "dial tcp %s: connect: %s", remote, errnoText(err));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    ::freeaddrinfo(list);
    std::unique_ptr<Conn> conn(
        new TcpConn(fd, addrText(reinterpret_cast<sockaddr*>(&local)), std::move(remote)));
    return {std::move(conn), Error()};
  }
  ::freeaddrinfo(list);
  if (!last) last = Errorf(ErrorKind::kDial, "dial tcp: lookup %s: no such host", host);
  return {nullptr, last};
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<std::unique_ptr<TcpListener>, Error> TcpListener::Listen(const std::string& host,
                                                                   uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return {nullptr, Errorf("listen tcp %s:%d: not an IPv4 address", host, port)};
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Errorf("listen tcp: socket: %s", errnoText(errno))};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0) {
    Error err = Errorf("listen tcp %s:%d: %s", host, port, errnoText(errno));
    ::close(fd);
    return {nullptr, err};
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::unique_ptr<TcpListener> l(new TcpListener());
  l->fd_ = fd;
  l->port_ = ntohs(addr.sin_port);
  return {std::move(l), Error()};
}

std::pair<std::unique_ptr<Conn>, Error> TcpListener::Accept() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || closed_.load()) {
    if (fd >= 0) ::close(fd);
    return {nullptr, Errorf("accept tcp: %s", closed_.load() ? "use of closed network connection"
                                                             : errnoText(errno))};
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  std::unique_ptr<Conn> conn(new TcpConn(fd, addrText(reinterpret_cast<sockaddr*>(&local)),
                                         addrText(reinterpret_cast<sockaddr*>(&peer))));
  return {std::move(conn), Error()};
}

void TcpListener::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
}

}  // namespace pacelens::net
