#include "kcp/session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "kcp/session_hooks.h"
#include "utils/fiber.h"
#include "utils/format.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace pacelens::kcp {
namespace {

// Datagrams taken from the socket per system call, and sent per system call.
constexpr size_t kBatch = 64;
constexpr size_t kAcceptBacklog = 128;
// A full window of 1024 segments arrives in one burst: the kernel's default buffers
// would drop most of it (the system caps this at net.core.{r,w}mem_max).
constexpr int kSocketBuffer = 4 << 20;
// Datagrams a full socket buffer refused wait for room up to this many bytes per
// session; beyond it the engine's newest output is dropped and left to retransmission.
constexpr size_t kMaxUnsent = 4 << 20;
// How long the last flush of a close may wait for room in the socket buffer.
constexpr int kCloseWaitMs = 50;
// How long a listener remembers a session it closed, and how many it remembers at most.
constexpr std::chrono::seconds kClosedMemory{10};
constexpr size_t kClosedRemembered = 4096;

// The system call that sends a batch, or the one a test puts in its place.
std::mutex sendHookMu;
std::atomic<bool> sendHookSet{false};
std::shared_ptr<hooks::SendBatch> sendHook;

int sendBatch(int fd, mmsghdr* msgs, unsigned n) {
  if (sendHookSet.load(std::memory_order_acquire)) {
    std::shared_ptr<hooks::SendBatch> hook;
    {
      std::lock_guard lk(sendHookMu);
      hook = sendHook;
    }
    if (hook) return (*hook)(fd, msgs, n);
  }
  return ::sendmmsg(fd, msgs, n, 0);
}

// The engines' clock starts with the process's first use of it.
std::chrono::steady_clock::time_point clockEpoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}

uint32_t nowMs() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - clockEpoch())
                      .count());
}

std::string endpointText(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return Format("[%s]:%d", ep.address().to_string(), ep.port());
  return Format("%s:%d", ep.address().to_string(), ep.port());
}

// System error texts in the lower case the peers' messages use.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ENOBUFS; }

// Looks host:port up for a datagram socket, IPv4 preferred. An address needs no lookup;
// a name takes a blocking one, which has no place on a fiber (the KMP dial looks the
// name up beforehand, within its deadline, and passes the address).
Error resolveUdp(std::string_view hostView, std::string_view portView, udp::endpoint& to) {
  const std::string host(hostView), port(portView);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc == EAI_NONAME) {
    fiber::AssertNotOnFiber("a blocking name lookup");
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    return Errorf(ErrorKind::kDial, "lookup %s: %s", host,
                  rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
  }
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::memcpy(to.data(), pick->ai_addr, std::min<size_t>(pick->ai_addrlen, to.capacity()));
  to.resize(pick->ai_addrlen);
  ::freeaddrinfo(list);
  return {};
}

}  // namespace

Error ErrClosedPipe() { return Error(ErrorKind::kClosed, "io: read/write on closed pipe"); }

void hooks::SetSendBatch(SendBatch hook) {
  std::lock_guard lk(sendHookMu);
  sendHook = hook ? std::make_shared<SendBatch>(std::move(hook)) : nullptr;
  sendHookSet.store(sendHook != nullptr, std::memory_order_release);
}

// An I/O thread with its io_context.
struct Loop {
  asio::io_context io;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  void stop() {
    io.stop();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  ~Loop() { stop(); }
};

// One I/O thread runs the ticks of the dialled sessions made off a fiber (a thread's, as
// in tests and publishers): with a thread each they would spend more on waking up than
// on the work. It starts with the first such session and lives as long as the process (a
// session may well end on its thread). Sessions dialled on a fiber tick on a timer of
// their fiber's loop instead, so a watch has no such thread.
asio::io_context& dialLoop() {
  static Loop* const loop = [] {
    auto* l = new Loop();
    l->start();
    return l;
  }();
  return loop->io;
}

// The socket behind one dialled session or one listener, with the scratch space of
// batched receives.
//
// A listener has an I/O thread of its own that waits on its socket. A dialled session's
// socket is registered with no loop: a Read or Write that must wait waits on it, and
// otherwise the session's ticks take what arrived. A datagram thus wakes one thread, the
// one that wants it, rather than an I/O thread that would then wake that one.
struct Transport {
  // own: the listener's I/O thread. Without one, a session dialled on a fiber has no
  // I/O thread at all (onFiber: its loop ticks it), and one dialled off a fiber ticks on
  // the shared one.
  explicit Transport(std::unique_ptr<Loop> own = nullptr, bool onFiber = false)
      : loop(std::move(own)),
        io(loop      ? &loop->io
           : onFiber ? nullptr
                     : &dialLoop()) {}
  std::unique_ptr<Loop> loop;       // the listener's; none on the dialled sessions' loop
  asio::io_context* io;             // where the sessions' timers run; null: on the loop
  std::optional<udp::socket> sock;  // a listener's socket, as its loop waits on it
  int fd = -1;
  int wakeFd = -1;  // dialled: an eventfd that wakes a Read or Write waiting on the socket
  udp::endpoint local;
  std::mutex rxMu;  // the scratch space below: a dialled socket has two readers
  std::vector<uint8_t> rx = std::vector<uint8_t>(kBatch * kMaxDatagram);
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch] = {};
  sockaddr_storage from[kBatch] = {};

  void start() {
    if (loop) loop->start();
  }
  void stop() {
    if (loop) loop->stop();
  }
  ~Transport() {
    stop();
    fiber::Forget(fd);
    fiber::Forget(wakeFd);
    if (sock) {
      boost::system::error_code ec;
      sock->close(ec);
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (wakeFd >= 0) ::close(wakeFd);
  }

  Error open(const udp::endpoint& ep, bool bind) {
    auto failed = [&](int e) {
      return Errorf(ErrorKind::kDial, "%s udp %s: %s", bind ? "listen" : "dial", endpointText(ep),
                    std::strerror(e));
    };
    fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    // Best effort: the system caps these.
    int size = kSocketBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if ((bind ? ::bind(fd, ep.data(), socklen_t(ep.size()))
              : ::connect(fd, ep.data(), socklen_t(ep.size()))) != 0) {
      return failed(errno);
    }
    socklen_t len = socklen_t(local.capacity());
    if (::getsockname(fd, local.data(), &len) != 0) return failed(errno);
    local.resize(len);
    if (loop) {
      boost::system::error_code ec;
      sock.emplace(loop->io);
      sock->assign(ep.protocol(), fd, ec);
      if (ec) {
        sock.reset();
        return failed(ec.value());
      }
    }
    return {};
  }

  // Takes up to kBatch datagrams without waiting: their count, or -errno.
  int receive() {
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {rx.data() + i * kMaxDatagram, kMaxDatagram};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
    for (;;) {
      int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  std::span<const uint8_t> datagram(int i) const {
    // A datagram longer than kMaxDatagram came in cut: drop it whole.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) return {};
    return {rx.data() + size_t(i) * kMaxDatagram, msgs[i].msg_len};
  }
  udp::endpoint sender(int i) const {
    udp::endpoint ep;
    std::memcpy(ep.data(), &from[i], std::min<size_t>(msgs[i].msg_hdr.msg_namelen, ep.capacity()));
    ep.resize(msgs[i].msg_hdr.msg_namelen);
    return ep;
  }
};

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  Impl(std::shared_ptr<Transport> t, uint32_t conv, const udp::endpoint& to, bool dialled)
      : transport(std::move(t)),
        peer(to),
        dialled(dialled),
        localText(endpointText(transport->local)),
        remoteText(endpointText(to)),
        kcp(conv, [this](std::span<const uint8_t> d) { queueDatagram(d); }),
        fiberDriven(transport->io == nullptr) {
    if (!fiberDriven) timer.emplace(*transport->io);
  }

  std::shared_ptr<Transport> transport;
  udp::endpoint peer;
  const bool dialled;  // owns the socket, which is connected to the peer
  const std::string localText;
  const std::string remoteText;

  mutable std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  Kcp kcp;
  bool closed = false;
  Error sockErr;
  std::chrono::steady_clock::time_point readDeadline{};  // none when zero
  std::vector<uint8_t> out;  // datagrams the engine made, in order, not yet handed on
  std::vector<uint32_t> outLens;

  // The socket is written outside mu, by whichever thread made datagrams, one thread at
  // a time (sendMu) so they leave in order. A full socket buffer thus never holds up
  // the engine, the session's readers and writers, or (sharing the listener's I/O
  // thread) the other sessions: what it refuses waits in unsent until the socket is
  // writable again. Lock order: sendMu, then mu. Never held across a wait.
  fiber::Mutex sendMu;
  std::vector<uint8_t> unsent;
  std::vector<uint32_t> unsentLens;
  bool awaitingRoom = false;
  bool sendingEnded = false;  // closed: the socket is no longer this session's to use
  // Listener sessions: removes the session from its listener (called once, unlocked).
  std::function<void()> detach;

  // Dialled on a fiber: the ticks run on a timer of that fiber's loop, whether or not a
  // Read or Write waits, at the times the engine's Check gives. Else the I/O thread's
  // timer runs them.
  const bool fiberDriven;
  fiber::Timer loopTimer;                   // fiberDriven: the loop's thread only
  std::optional<asio::steady_timer> timer;  // io thread only
  bool socketWaiter = false;                // dialled: a Read or Write waits on the socket
  std::atomic<bool> undrained{false};       // dialled: the last take left datagrams behind

  void clearDetach() {
    std::lock_guard lk(mu);
    detach = nullptr;
  }

  void queueDatagram(std::span<const uint8_t> d) {
    out.insert(out.end(), d.begin(), d.end());
    outLens.push_back(uint32_t(d.size()));
  }

  // On the dialling fiber when fiberDriven.
  void start() {
    if (fiberDriven) {
      loopTimer = fiber::Timer::OnThisLoop([w = weak_from_this()] {
        if (auto s = w.lock()) s->tick();
      });
      loopTimer.ArmAt(std::chrono::steady_clock::now());
      return;
    }
    asio::post(*transport->io, [w = weak_from_this()] {
      if (auto s = w.lock()) {
        s->arm(0, 0);
      }
    });
  }

  // The next tick: after delay ms, or with an interval, at a point of the interval's
  // grid, the same for every session, so that the thread (or loop) serving the dialled
  // sessions wakes once for all their ticks. On the I/O thread that is the next point
  // (the engine is updated at a fixed interval, the classic way, and retransmits at the
  // first tick after a segment's timeout); on a loop, the first point at or after the
  // engine's due time, at least a millisecond away.
  void arm(uint32_t delay, uint32_t interval) {
    if (fiberDriven) {
      const auto due = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::max<uint32_t>(delay, 1));
      if (interval == 0) {
        loopTimer.ArmAt(due);
        return;
      }
      const auto period = std::chrono::milliseconds(interval);
      const auto since = due - clockEpoch();
      loopTimer.ArmAt(clockEpoch() +
                      ((since + period - std::chrono::nanoseconds(1)) / period) * period);
      return;
    }
    if (interval > 0) {
      const auto period = std::chrono::milliseconds(interval);
      const auto since = std::chrono::steady_clock::now() - clockEpoch();
      timer->expires_at(clockEpoch() + (since / period + 1) * period);
    } else {
      timer->expires_after(std::chrono::milliseconds(delay));
    }
    timer->async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = w.lock()) s->tick();
    });
  }

  void tick() {
    if (!update()) return;
    uint32_t delay, interval;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      uint32_t now = nowMs();
      interval = dialled ? kcp.Interval() : 0;
      delay = kcp.Check(now) - now;
      if (delay > kcp.Interval()) delay = kcp.Interval();
    }
    arm(delay, interval);
  }

  // One tick of the engine: what arrived, Update, what it sends. False once closed.
  bool update() {
    if (dialled) {
      bool waited;
      {
        std::lock_guard lk(mu);
        if (closed) return false;
        waited = socketWaiter;
      }
      // No Read or Write waits on the socket: take what arrived since the last tick.
      if (!waited) takeDatagrams();
    }
    bool canWrite;
    {
      std::lock_guard lk(mu);
      if (closed) return false;
      kcp.Update(nowMs());
      canWrite = kcp.WaitSnd() < kcp.SendLimit();
    }
    // Waiters are woken after the lock is released, so that they do not wake only to
    // wait for it.
    if (canWrite) writable.notify_all();
    transmit();
    return true;
  }

  // Dialled sessions: a Read or Write that must wait waits on the socket itself when no
  // other thread does, so that a datagram wakes just the thread that wants it. False
  // when another thread waits there. Called and returns with lk held.
  bool waitOnSocket(std::unique_lock<std::mutex>& lk,
                    std::chrono::steady_clock::time_point deadline) {
    if (!dialled || socketWaiter) return false;
    socketWaiter = true;
    lk.unlock();
    awaitSocket(deadline);
    lk.lock();
    // A Read or Write waiting below may take the socket over.
    readable.notify_all();
    writable.notify_all();
    return true;
  }

  // Another thread or fiber waits on the socket, and this is a fiber, which must not
  // block its loop on a condition variable: it looks again a little later.
  // Called and returns with lk held.
  void napOnFiber(std::unique_lock<std::mutex>& lk,
                  std::chrono::steady_clock::time_point deadline) {
    auto nap = std::chrono::milliseconds(2);
    if (deadline != std::chrono::steady_clock::time_point{}) {
      nap = std::min(nap, std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()));
    }
    lk.unlock();
    fiber::SleepFor(nap);
    lk.lock();
  }

  // Waits until the socket has datagrams, the deadline passes or wakeSocketWaiter is
  // called, and takes the datagrams.
  void awaitSocket(std::chrono::steady_clock::time_point deadline) {
    int timeout = fiber::TimeoutUntil(deadline);
    if (undrained) timeout = 0;
    pollfd fds[2] = {{transport->fd, POLLIN, 0}, {transport->wakeFd, POLLIN, 0}};
    const int ready = fiber::Poll(fds, 2, timeout);
    {
      std::lock_guard lk(mu);
      socketWaiter = false;
    }
    if (ready > 0 && fds[1].revents != 0) {
      uint64_t count;
      (void)!::read(transport->wakeFd, &count, sizeof count);
    }
    if (ready > 0 && fds[0].revents != 0) takeDatagrams();
  }

  // Wakes the Read or Write waiting on the socket (called when one does).
  void wakeSocketWaiter() {
    uint64_t one = 1;
    (void)!::write(transport->wakeFd, &one, sizeof one);
  }

  // Dialled sessions: takes what the socket holds, without waiting.
  // At most 8 batches a call; a socket left with more is marked, and the next wait on it
  // does not park (the loop reports a socket's readiness once, when datagrams arrive).
  void takeDatagrams() {
    std::lock_guard rl(transport->rxMu);
    undrained = true;
    for (int round = 0; round < 8; round++) {
      int n = transport->receive();
      if (n < 0) {
        undrained = false;
        if (transient(-n)) break;
        fail(Errorf(ErrnoKind(-n), "read udp %s->%s: %s", localText, remoteText, errnoText(-n)));
        return;
      }
      std::span<const uint8_t> grams[kBatch];
      for (int i = 0; i < n; i++) grams[i] = transport->datagram(i);
      deliver({grams, size_t(n)});
      if (n < int(kBatch)) {
        undrained = false;
        break;
      }
    }
  }

  void deliver(std::span<const std::span<const uint8_t>> grams) {
    bool canRead, canWrite;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      uint32_t now = nowMs();
      for (auto g : grams) {
        if (!g.empty()) kcp.Input(g, now);
      }
      if (kcp.FlushWanted()) kcp.Flush(now);
      canRead = kcp.Readable();
      canWrite = kcp.WaitSnd() < kcp.SendLimit();
      // A tick took the datagrams just as a Read or Write began to wait on the socket.
      if (socketWaiter && (canRead || canWrite)) wakeSocketWaiter();
    }
    if (canRead) readable.notify_all();
    if (canWrite) writable.notify_all();
    transmit();
  }

  void fail(Error err) {
    {
      std::lock_guard lk(mu);
      if (!sockErr) sockErr = std::move(err);
      if (socketWaiter) wakeSocketWaiter();
    }
    readable.notify_all();
    writable.notify_all();
  }

  // Hands the engine's datagrams to the socket, after those a full socket refused
  // before. Never called with mu held; never waits for room.
  void transmit() {
    std::lock_guard sl(sendMu);
    transmitLocked();
  }
  void transmitLocked() {
    if (sendingEnded) return;
    {
      std::lock_guard lk(mu);
      if (!outLens.empty()) {
        if (unsent.empty()) {
          unsent.swap(out);
          unsentLens.swap(outLens);
        } else if (unsent.size() + out.size() <= kMaxUnsent) {
          unsent.insert(unsent.end(), out.begin(), out.end());
          unsentLens.insert(unsentLens.end(), outLens.begin(), outLens.end());
        }
        out.clear();
        outLens.clear();
      }
    }
    if (unsentLens.empty()) return;

    int fd = transport->fd;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    size_t done = 0, off = 0;  // datagrams and bytes handed on
    bool full = false;
    Error failure;
    while (done < unsentLens.size()) {
      size_t count = std::min(kBatch, unsentLens.size() - done);
      for (size_t i = 0, o = off; i < count; i++) {
        iov[i] = {unsent.data() + o, unsentLens[done + i]};
        o += unsentLens[done + i];
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (!dialled) {
          msgs[i].msg_hdr.msg_name = peer.data();
          msgs[i].msg_hdr.msg_namelen = socklen_t(peer.size());
        }
      }
      int r = sendBatch(fd, msgs, unsigned(count));
      if (r > 0) {
        for (int i = 0; i < r; i++) off += unsentLens[done++];
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (transient(e)) {
        full = true;
        break;
      }
      // A hard error loses the rest, as UDP may. On a connected socket it is the peer
      // host's ICMP error, gone for the receiver: keep it for the session's reads.
      if (dialled) {
        failure = Errorf(ErrnoKind(e), "write udp %s->%s: %s", localText, remoteText, errnoText(e));
      }
      done = unsentLens.size();
      off = unsent.size();
    }
    if (done == unsentLens.size()) {
      unsent.clear();
      unsentLens.clear();
    } else {
      unsent.erase(unsent.begin(), unsent.begin() + std::ptrdiff_t(off));
      unsentLens.erase(unsentLens.begin(), unsentLens.begin() + std::ptrdiff_t(done));
    }
    // A dialled session's next tick tries again.
    if (full && !awaitingRoom && !dialled) {
      awaitingRoom = true;
      asio::post(*transport->io, [w = weak_from_this()] {
        if (auto s = w.lock()) s->awaitRoom();
      });
    }
    if (failure) fail(std::move(failure));
  }

  // I/O thread: sends the rest once the socket has room.
  void awaitRoom() {
    transport->sock->async_wait(udp::socket::wait_write,
                                [w = weak_from_this()](const boost::system::error_code& ec) {
                                  auto s = w.lock();
                                  if (!s) return;
                                  {
                                    std::lock_guard sl(s->sendMu);
                                    s->awaitingRoom = false;
                                  }
                                  if (!ec) s->transmit();
                                });
  }

  // Marks the session closed (after one last flush when asked), wakes its waiters and
  // releases its socket or its place in the listener.
  void close(bool flush) {
    std::function<void()> leave;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      if (flush) kcp.Flush(nowMs());
      closed = true;
      leave = std::move(detach);
      detach = nullptr;
      if (socketWaiter) wakeSocketWaiter();
    }
    readable.notify_all();
    writable.notify_all();
    if (flush) {
      // The last flush may wait a little for room, once, with no lock held: on a fiber
      // the wait parks it.
      bool left;
      {
        std::lock_guard sl(sendMu);
        transmitLocked();
        left = !sendingEnded && !unsentLens.empty();
      }
      if (left) {
        pollfd p{transport->fd, POLLOUT, 0};
        (void)fiber::Poll(&p, 1, kCloseWaitMs);
      }
    }
    {
      // Once this is done no thread sends any more, so the socket may be closed; what is
      // left stays unsent, as a lost datagram would.
      std::lock_guard sl(sendMu);
      if (flush) transmitLocked();
      sendingEnded = true;
    }
    if (leave) leave();
    // A dialled socket is closed with the session's last reference: the ticks end at the
    // next one, and a Read or Write may still be on its way out of a wait on it.
  }
};

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() { Close(); }

void Session::Close() { impl_->close(true); }

IoResult Session::Read(std::span<uint8_t> buf) {
  std::unique_lock lk(impl_->mu);
  for (;;) {
    if (impl_->closed) return {0, ErrClosedPipe()};
    if (buf.empty()) return {0, {}};
    if (impl_->kcp.Readable()) {
      // A whole message or nothing, in message mode.
      if (!impl_->kcp.StreamMode() && impl_->kcp.PeekSize() > buf.size()) {
        return {0, Error("io: short buffer")};
      }
      size_t n = impl_->kcp.Recv(buf);
      // The window opened: tell the peer.
      const uint32_t now = nowMs();
      const bool flush = impl_->kcp.FlushWanted();
      if (flush) impl_->kcp.Flush(now);
      // A reader that always finds data may not give its loop a turn for the timer: an
      // overdue tick comes here (the timer's own follows, harmless).
      const bool tick = impl_->fiberDriven && int32_t(impl_->kcp.Check(now) - now) < 0;
      lk.unlock();
      if (tick) {
        (void)impl_->update();
      } else if (flush) {
        impl_->transmit();
      }
      return {n, {}};
    }
    if (impl_->sockErr) return {0, impl_->sockErr};
    const auto deadline = impl_->readDeadline;
    const bool timed = deadline != std::chrono::steady_clock::time_point{};
    if (timed && std::chrono::steady_clock::now() >= deadline) {
      return {0, Error(ErrorKind::kTimeout, "i/o timeout")};
    }
    if (impl_->waitOnSocket(lk, deadline)) continue;
    if (fiber::OnFiber()) {
      impl_->napOnFiber(lk, deadline);
      continue;
    }
    if (timed) {
      impl_->readable.wait_until(lk, deadline);
    } else {
      impl_->readable.wait(lk);
    }
  }
}

void Session::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(impl_->mu);
  impl_->readDeadline = deadline;
  if (impl_->socketWaiter) impl_->wakeSocketWaiter();
  impl_->readable.notify_all();
}

IoResult Session::Write(std::span<const uint8_t> buf) {
  std::unique_lock lk(impl_->mu);
  Kcp& kcp = impl_->kcp;
  for (;;) {
    if (impl_->closed) return {0, ErrClosedPipe()};
    if (impl_->sockErr) return {0, impl_->sockErr};
    if (kcp.WaitSnd() < kcp.SendLimit()) break;
    if (impl_->waitOnSocket(lk, {})) continue;
    if (fiber::OnFiber()) {
      impl_->napOnFiber(lk, {});
      continue;
    }
    impl_->writable.wait(lk);
  }
  if (buf.empty()) return {0, {}};
  // In message mode each MSS-sized piece is a message of its own, as kcp-go writes.
  size_t piece = kcp.Mss();
  for (std::span<const uint8_t> rest = buf; !rest.empty();) {
    size_t n = rest.size();
    if (!kcp.StreamMode() && n > piece) n = piece;
    kcp.Send(rest.first(n));
    rest = rest.subspan(n);
  }
  kcp.Flush(nowMs());
  lk.unlock();
  impl_->transmit();
  return {buf.size(), {}};
}

bool Session::SetMtu(int mtu) {
  if (mtu < 0 || size_t(mtu) > kMaxDatagram) return false;
  bool ok;
  {
    std::lock_guard lk(impl_->mu);
    ok = impl_->kcp.SetMtu(uint32_t(mtu));
  }
  impl_->transmit();
  return ok;
}

void Session::SetStreamMode(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->kcp.SetStreamMode(on);
}

void Session::SetNoDelay(int noDelay, int interval, int resend, int nc) {
  std::lock_guard lk(impl_->mu);
  impl_->kcp.SetNoDelay(noDelay, interval, resend, nc == 1);
}

void Session::SetWindowSize(int sndWnd, int rcvWnd) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->kcp.SetWindowSize(uint32_t(std::max(sndWnd, 0)), uint32_t(std::max(rcvWnd, 0)));
    if (impl_->kcp.FlushWanted()) impl_->kcp.Flush(nowMs());
  }
  impl_->transmit();
}

uint32_t Session::conv() const { return impl_->kcp.conv(); }
std::string Session::LocalAddr() const { return impl_->localText; }
std::string Session::RemoteAddr() const { return impl_->remoteText; }

bool Session::Dead() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kcp.Dead();
}

size_t Session::WaitSnd() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kcp.WaitSnd();
}

bool Session::WriteWouldWait() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kcp.WaitSnd() >= impl_->kcp.SendLimit();
}

Stats Session::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kcp.stats();
}

Error Dial(std::string_view host, std::string_view port, std::unique_ptr<Session>& session) {
  uint32_t conv = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&conv), sizeof conv) != 1) {
    return Error("kcp: the secure random source failed");
  }
  udp::endpoint to;
  if (Error err = resolveUdp(host, port, to)) return err;
  auto transport = std::make_shared<Transport>(nullptr, fiber::OnFiber());
  if (Error err = transport->open(to, false)) return err;
  transport->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (transport->wakeFd < 0) return Errorf("kcp: eventfd: %s", errnoText(errno));
  auto impl = std::make_shared<Session::Impl>(transport, conv, to, true);
  impl->start();
  session = std::make_unique<Session>(std::move(impl));
  return {};
}

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  std::shared_ptr<Transport> transport;
  std::mutex mu;
  std::condition_variable acceptable;
  bool closed = false;
  std::map<udp::endpoint, std::shared_ptr<Session::Impl>> sessions;
  std::deque<std::shared_ptr<Session::Impl>> backlog;
  // Sessions closed here lately, by address: the datagrams their peers still send (the
  // acknowledgements and retransmissions around a close) are dropped, rather than open a
  // session of the same conv that would wait for a request that never comes.
  struct Closed {
    uint32_t conv;
    std::chrono::steady_clock::time_point until;
  };
  std::map<udp::endpoint, Closed> closedLately;
  std::deque<std::pair<udp::endpoint, std::chrono::steady_clock::time_point>> closedOrder;

  // Called with mu held.
  void rememberClosed(const udp::endpoint& from, uint32_t conv) {
    const auto now = std::chrono::steady_clock::now();
    while (!closedOrder.empty() &&
           (closedOrder.front().second <= now || closedOrder.size() >= kClosedRemembered)) {
      auto it = closedLately.find(closedOrder.front().first);
      if (it != closedLately.end() && it->second.until == closedOrder.front().second) {
        closedLately.erase(it);
      }
      closedOrder.pop_front();
    }
    closedLately[from] = {conv, now + kClosedMemory};
    closedOrder.emplace_back(from, now + kClosedMemory);
  }
  // Called with mu held.
  bool closedLatelyHere(const udp::endpoint& from, uint32_t conv) {
    auto it = closedLately.find(from);
    if (it == closedLately.end()) return false;
    if (it->second.conv == conv && std::chrono::steady_clock::now() < it->second.until) {
      return true;
    }
    closedLately.erase(it);
    return false;
  }

  void awaitDatagrams() {
    transport->sock->async_wait(udp::socket::wait_read,
                                [w = weak_from_this()](const boost::system::error_code& ec) {
                                  if (ec) return;
                                  if (auto l = w.lock()) l->onReadable();
                                });
  }

  void onReadable() {
    for (int round = 0; round < 8; round++) {
      int n = transport->receive();
      // An unconnected socket gets no ICMP errors; anything else is momentary.
      if (n <= 0) break;
      // Runs of datagrams from one peer are delivered together.
      std::span<const uint8_t> grams[kBatch];
      std::shared_ptr<Session::Impl> current;
      size_t run = 0;
      for (int i = 0; i < n; i++) {
        auto s = route(transport->datagram(i), transport->sender(i));
        if (s != current) {
          if (current && run) current->deliver({grams, run});
          current = s;
          run = 0;
        }
        if (s) grams[run++] = transport->datagram(i);
      }
      if (current && run) current->deliver({grams, run});
      if (n < int(kBatch)) break;
    }
    awaitDatagrams();
  }

  // The session a datagram belongs to, opening one for a new peer; null to drop it.
  std::shared_ptr<Session::Impl> route(std::span<const uint8_t> d, const udp::endpoint& from) {
    if (d.size() < kHeaderSize) return nullptr;
    SegmentHeader h = DecodeHeader(d);
    std::shared_ptr<Session::Impl> replaced, opened;
    {
      std::lock_guard lk(mu);
      if (closed) return nullptr;
      auto it = sessions.find(from);
      if (it != sessions.end()) {
        if (it->second->kcp.conv() == h.conv) return it->second;
        if (h.sn != 0) return nullptr;
        replaced = std::move(it->second);
        sessions.erase(it);
        replaced->clearDetach();
      } else if (closedLatelyHere(from, h.conv)) {
        return nullptr;
      }
      if (backlog.size() >= kAcceptBacklog) return nullptr;
      opened = std::make_shared<Session::Impl>(transport, h.conv, from, false);
      opened->detach = [w = weak_from_this(), from, conv = h.conv, s = std::weak_ptr(opened)] {
        auto l = w.lock();
        if (!l) return;
        std::lock_guard lk(l->mu);
        auto it = l->sessions.find(from);
        if (it != l->sessions.end() && it->second == s.lock()) {
          l->sessions.erase(it);
          l->rememberClosed(from, conv);
        }
      };
      sessions[from] = opened;
      backlog.push_back(opened);
    }
    acceptable.notify_one();
    if (replaced) replaced->close(false);
    opened->start();
    return opened;
  }

  void close() {
    std::map<udp::endpoint, std::shared_ptr<Session::Impl>> open;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      open.swap(sessions);
      backlog.clear();
    }
    acceptable.notify_all();
    for (auto& [ep, s] : open) {
      s->clearDetach();
      s->close(true);
    }
    transport->stop();
    boost::system::error_code ec;
    transport->sock->close(ec);
  }
};

Error Listener::Listen(std::string_view host, std::string_view port,
                       std::unique_ptr<Listener>& listener) {
  auto transport = std::make_shared<Transport>(std::make_unique<Loop>());
  boost::system::error_code ec;
  udp::resolver resolver(*transport->io);
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) {
    return Errorf(ErrorKind::kDial, "lookup %s: %s", host,
                  ec ? ec.message() : std::string("no such host"));
  }
  if (Error err = transport->open(results.begin()->endpoint(), true)) return err;
  auto impl = std::make_shared<Impl>();
  impl->transport = transport;
  transport->start();
  asio::post(*transport->io, [impl] { impl->awaitDatagrams(); });
  listener = std::make_unique<Listener>(std::move(impl));
  return {};
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(); }
void Listener::Close() { impl_->close(); }

Error Listener::Accept(std::unique_ptr<Session>& session) {
  return AcceptFor(std::chrono::milliseconds::max(), session);
}

Error Listener::AcceptFor(std::chrono::milliseconds timeout, std::unique_ptr<Session>& session) {
  fiber::AssertNotOnFiber("a KCP accept");
  std::unique_lock lk(impl_->mu);
  auto ready = [&] { return impl_->closed || !impl_->backlog.empty(); };
  if (timeout == std::chrono::milliseconds::max()) {
    impl_->acceptable.wait(lk, ready);
  } else if (!impl_->acceptable.wait_for(lk, timeout, ready)) {
    return Error(ErrorKind::kTimeout, "i/o timeout");
  }
  if (impl_->closed) return ErrClosedPipe();
  session = std::make_unique<Session>(std::move(impl_->backlog.front()));
  impl_->backlog.pop_front();
  return {};
}

std::string Listener::Addr() const { return endpointText(impl_->transport->local); }
uint16_t Listener::Port() const { return impl_->transport->local.port(); }

}  // namespace pacelens::kcp
