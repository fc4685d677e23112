#include "net/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "utils/fiber.h"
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
  ~TcpConn() override {
    fiber::Forget(fd_);
    ::close(fd_);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    // A deadline that has passed fails the read even when data is waiting, so a peer
    // that trickles bytes cannot stretch it.
    // One clock read serves that check and the first wait's time-out.
    Clock::time_point now = Clock::now();
    if (deadlinePassed(now)) return {0, opError(ErrorKind::kTimeout, "read", "i/o timeout")};
    // The last read took less than it could: the socket is most likely empty, and asking
    // it again would only cost a call that says so. Wait for data first.
    bool waitFirst = drained_;
    bool firstWait = true;
    while (true) {
      if (closed_.load(std::memory_order_acquire))
        return {0, opError(ErrorKind::kClosed, "read", "use of closed network connection")};
      if (!waitFirst) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          drained_ = static_cast<size_t>(n) < buf.size();
          return {static_cast<size_t>(n), {}};
        }
        if (n == 0) return {0, ErrEOF()};
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
          return {0, opError(ErrnoKind(err), "read", errnoText(err), err)};
        }
      }
      // Nothing buffered: wait for data, at most until the deadline.
      if (!firstWait) now = Clock::now();
      firstWait = waitFirst = false;
      const int timeoutMs = timeoutFrom(now);
      if (timeoutMs == 0) return {0, opError(ErrorKind::kTimeout, "read", "i/o timeout")};
      pollfd p{fd_, POLLIN, 0};
      if (fiber::Poll(&p, 1, timeoutMs) < 0 && errno != EINTR) {
        return {0, opError(ErrnoKind(errno), "read", errnoText(errno), errno)};
      }
    }
  }

  IoResult Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load(std::memory_order_acquire)) {
        return {done, opError(ErrorKind::kClosed, "write", "use of closed network connection")};
      }
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The peer's window is full: wait for room (on a fiber, without holding up the
          // loop). Close wakes the wait.
          pollfd p{fd_, POLLOUT, 0};
          if (fiber::Poll(&p, 1, -1) < 0 && errno != EINTR) {
            return {done, opError(ErrnoKind(errno), "write", errnoText(errno), errno)};
          }
          continue;
        }
        return {done, opError(ErrnoKind(errno), "write", errnoText(errno), errno)};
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
  bool PeerGone() const override { return closed_ || net::PeerGone(fd_); }

 private:
  bool deadlinePassed(Clock::time_point now) const {
    const int64_t deadline = deadlineNs_.load(std::memory_order_acquire);
    return deadline != 0 && now.time_since_epoch().count() >= deadline;
  }
  // The wait's time-out in poll's terms (-1: none), as fiber::TimeoutUntil counts it.
  int timeoutFrom(Clock::time_point now) const {
    const int64_t deadline = deadlineNs_.load(std::memory_order_acquire);
    if (deadline == 0) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        Clock::time_point(Clock::duration(deadline)) - now);
    return int(std::clamp<int64_t>(left.count(), 0, 1000000));
  }

  Error opError(ErrorKind kind, const char* op, const std::string& what, int errnum = 0) const {
    return Error(kind, Format("%s tcp %s->%s: %s", op, local_, remote_, what), errnum);
  }

  int fd_;
  std::string local_;
  std::string remote_;
  std::atomic<int64_t> deadlineNs_{0};
  std::atomic<bool> closed_{false};
  bool drained_ = false;  // the reader's: its last read took less than it asked for
};

}  // namespace

namespace {

using Clock = Conn::Clock;

// What resolve gives when the deadline passed (no getaddrinfo code has this value).
constexpr int kResolveTimedOut = 1 << 20;

// getaddrinfo bounded by deadline. A name that is an address needs no lookup; a name
// goes through the asynchronous resolver, which is cancelled at the deadline.
int resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
            addrinfo** list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // On a fiber a lookup must not hold up the loop's other fibers: it too goes through the
  // asynchronous resolver.
  if (deadline == Clock::time_point{} && !fiber::OnFiber())
    return ::getaddrinfo(host.c_str(), port.c_str(), &hints, list);
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, list) == 0) return 0;
  hints.ai_flags = 0;
  // The request lives on the heap: when it cannot be cancelled the resolver's thread
  // still writes to it, so it is then left to that thread.
  struct Request {
    std::string host, port;
    addrinfo hints;
    gaicb cb;
  };
  auto* req = new Request{host, port, hints, {}};
  req->cb.ar_name = req->host.c_str();
  req->cb.ar_service = req->port.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* reqs[] = {&req->cb};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, reqs, 1, nullptr); rc != 0) {
    delete req;
    return rc;
  }
  // A fiber looks at the request at growing intervals (1 ms, doubling to 16 ms); the
  // resolver's thread has no descriptor to wait on.
  int step = 1;
  while (::gai_error(&req->cb) == EAI_INPROGRESS) {
    const int ms = fiber::TimeoutUntil(deadline);
    if (ms == 0) {
      if (::gai_cancel(&req->cb) == EAI_NOTCANCELED)
        return kResolveTimedOut;  // req is left to the resolver
      break;
    }
    if (fiber::OnFiber()) {
      fiber::SleepFor(std::chrono::milliseconds(ms < 0 ? step : std::min(ms, step)));
      step = std::min(step * 2, 16);
      continue;
    }
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    ::gai_suspend(reqs, 1, ms < 0 ? nullptr : &ts);
  }
  int rc = ::gai_error(&req->cb);
  if (rc == EAI_INPROGRESS || rc == EAI_CANCELED) rc = kResolveTimedOut;
  if (rc == 0) *list = req->cb.ar_result;
  delete req;
  return rc;
}

// Connects fd to addr, waiting at most until deadline: 0, or an errno value
// (ETIMEDOUT at the deadline).
int connectUntil(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r;
  do {
    r = ::connect(fd, addr, len);
  } while (r < 0 && errno == EINTR);
  int err = r == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int n = fiber::Poll(&p, 1, fiber::TimeoutUntil(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        err = ETIMEDOUT;
        break;
      }
      socklen_t size = sizeof err;
      if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) < 0) err = errno;
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);  // reads and writes of the connection block as before
  return err;
}

}  // namespace

Error LookupHost(const std::string& host, Clock::time_point deadline, std::string& address) {
  addrinfo* list = nullptr;
  const int rc = resolve(host, "0", deadline, &list);
  if (rc == kResolveTimedOut) return Errorf(ErrorKind::kTimeout, "lookup %s: i/o timeout", host);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return Errorf(ErrorKind::kDial, "lookup %s: %s", host, why);
  }
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw =
      pick->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  ::inet_ntop(pick->ai_family, raw, text, sizeof text);
  ::freeaddrinfo(list);
  address = text;
  return {};
}

bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::pair<std::unique_ptr<Conn>, Error> DialTcp(const std::string& host, const std::string& port,
                                                const DialOptions& options) {
  addrinfo* list = nullptr;
  int rc = resolve(host, port, options.deadline, &list);
  if (rc == kResolveTimedOut) {
    return {nullptr, Errorf(ErrorKind::kTimeout, "dial tcp: lookup %s: i/o timeout", host)};
  }
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return {nullptr, Errorf(ErrorKind::kDial, "dial tcp: lookup %s: %s", host, why)};
  }
  ReportPhase(options.onPhase, Phase::kResolve);
  Error last;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string remote = addrText(ai->ai_addr);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf(ErrorKind::kDial, "dial tcp %s: socket: %s", remote, errnoText(errno));
      continue;
    }
    const int err = connectUntil(fd, ai->ai_addr, ai->ai_addrlen, options.deadline);
    if (err != 0) {
      fiber::Forget(fd);
      ::close(fd);
      if (err == ETIMEDOUT && options.deadline != Clock::time_point{} &&
          Clock::now() >= options.deadline) {
        last = Errorf(ErrorKind::kTimeout, "dial tcp %s: i/o timeout", remote);
        break;
      }
      const ErrorKind kind =
          ErrnoKind(err) == ErrorKind::kOther ? ErrorKind::kDial : ErrnoKind(err);
      last = Error(kind, Format("dial tcp %s: connect: %s", remote, errnoText(err)), err);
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
    ReportPhase(options.onPhase, Phase::kConnect);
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
  fiber::AssertNotOnFiber("a blocking accept");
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
