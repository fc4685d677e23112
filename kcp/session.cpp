#include "kcp/session.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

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
#include <thread>

#include "kcp/session_hooks.h"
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

uint32_t nowMs() {
  static const auto epoch = std::chrono::steady_clock::now();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - epoch)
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

}  // namespace

Error ErrClosedPipe() { return Error(ErrorKind::kClosed, "io: read/write on closed pipe"); }

void hooks::SetSendBatch(SendBatch hook) {
  std::lock_guard lk(sendHookMu);
  sendHook = hook ? std::make_shared<SendBatch>(std::move(hook)) : nullptr;
  sendHookSet.store(sendHook != nullptr, std::memory_order_release);
}

// The socket and thread behind one dialled session or one listener, with the scratch
// space of batched receives.
struct Transport {
  asio::io_context io;
  udp::socket sock{io};
  std::thread thread;
  udp::endpoint local;
  std::vector<uint8_t> rx = std::vector<uint8_t>(kBatch * kMaxDatagram);
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch] = {};
  sockaddr_storage from[kBatch] = {};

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
  ~Transport() {
    stop();
    boost::system::error_code ec;
    sock.close(ec);
  }

  Error open(const udp::endpoint& ep, bool bind) {
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) {
      sock.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
      sock.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
      ec = {};
      if (bind) {
        sock.bind(ep, ec);
      } else {
        sock.connect(ep, ec);
      }
    }
    if (!ec) local = sock.local_endpoint(ec);
    if (ec)
      return Errorf(ErrorKind::kDial, "%s udp %s: %s", bind ? "listen" : "dial", endpointText(ep),
                    ec.message());
    sock.non_blocking(true, ec);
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
      int n = ::recvmmsg(sock.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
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
        timer(transport->io) {}

  std::shared_ptr<Transport> transport;
  udp::endpoint peer;
  const bool dialled;  // owns the transport; its socket is connected to the peer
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
  // writable again. Lock order: sendMu, then mu.
  std::mutex sendMu;
  std::vector<uint8_t> unsent;
  std::vector<uint32_t> unsentLens;
  bool awaitingRoom = false;
  bool sendingEnded = false;  // closed: the socket is no longer this session's to use
  // Listener sessions: removes the session from its listener (called once, unlocked).
  std::function<void()> detach;

  asio::steady_timer timer;  // io thread only

  void clearDetach() {
    std::lock_guard lk(mu);
    detach = nullptr;
  }

  void queueDatagram(std::span<const uint8_t> d) {
    out.insert(out.end(), d.begin(), d.end());
    outLens.push_back(uint32_t(d.size()));
  }

  void start() {
    asio::post(transport->io, [w = weak_from_this()] {
      if (auto s = w.lock()) {
        s->arm(0);
        if (s->dialled) s->awaitDatagrams();
      }
    });
  }

  void arm(uint32_t delay) {
    timer.expires_after(std::chrono::milliseconds(delay));
    timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = w.lock()) s->tick();
    });
  }

  void tick() {
    uint32_t delay;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      uint32_t now = nowMs();
      kcp.Update(now);
      delay = kcp.Check(now) - now;
      if (delay > kcp.Interval()) delay = kcp.Interval();
      if (kcp.WaitSnd() < kcp.SendLimit()) writable.notify_all();
    }
    transmit();
    arm(delay);
  }

  void awaitDatagrams() {
    transport->sock.async_wait(udp::socket::wait_read,
                               [w = weak_from_this()](const boost::system::error_code& ec) {
                                 if (ec) return;
                                 if (auto s = w.lock()) s->onReadable();
                               });
  }

  // Dialled sessions read their own socket.
  void onReadable() {
    for (int round = 0; round < 8; round++) {
      int n = transport->receive();
      if (n < 0) {
        if (transient(-n)) break;
        fail(Errorf(ErrnoKind(-n), "read udp %s->%s: %s", localText, remoteText, errnoText(-n)));
        return;
      }
      std::span<const uint8_t> grams[kBatch];
      for (int i = 0; i < n; i++) grams[i] = transport->datagram(i);
      deliver({grams, size_t(n)});
      if (n < int(kBatch)) break;
    }
    awaitDatagrams();
  }

  void deliver(std::span<const std::span<const uint8_t>> grams) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      uint32_t now = nowMs();
      for (auto g : grams) {
        if (!g.empty()) kcp.Input(g, now);
      }
      if (kcp.FlushWanted()) kcp.Flush(now);
      if (kcp.Readable()) readable.notify_all();
      if (kcp.WaitSnd() < kcp.SendLimit()) writable.notify_all();
    }
    transmit();
  }

  void fail(Error err) {
    {
      std::lock_guard lk(mu);
      if (!sockErr) sockErr = std::move(err);
    }
    readable.notify_all();
    writable.notify_all();
  }

  // Hands the engine's datagrams to the socket, after those a full socket refused
  // before. Never called with mu held; never waits for room unless told to (the last
  // flush of a close, on the owner's thread).
  void transmit(int waitMs = 0) {
    std::lock_guard sl(sendMu);
    transmitLocked(waitMs);
  }
  void transmitLocked(int waitMs) {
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

    int fd = transport->sock.native_handle();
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
        if (waitMs > 0) {
          pollfd p{fd, POLLOUT, 0};
          int waited = ::poll(&p, 1, waitMs);
          waitMs = 0;  // one wait, then what is left stays for retransmission
          if (waited > 0) continue;
        }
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
    if (full && !awaitingRoom) {
      awaitingRoom = true;
      asio::post(transport->io, [w = weak_from_this()] {
        if (auto s = w.lock()) s->awaitRoom();
      });
    }
    if (failure) fail(std::move(failure));
  }

  // I/O thread: sends the rest once the socket has room.
  void awaitRoom() {
    transport->sock.async_wait(udp::socket::wait_write,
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
    }
    readable.notify_all();
    writable.notify_all();
    {
      // The last flush may wait a little for room (this is the owner's thread). Once it
      // is done no thread sends any more, so the socket may be closed.
      std::lock_guard sl(sendMu);
      if (flush) transmitLocked(kCloseWaitMs);
      sendingEnded = true;
    }
    if (leave) leave();
    if (dialled) {
      transport->stop();
      boost::system::error_code ec;
      transport->sock.close(ec);
    }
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
      const bool flush = impl_->kcp.FlushWanted();
      if (flush) impl_->kcp.Flush(nowMs());
      lk.unlock();
      if (flush) impl_->transmit();
      return {n, {}};
    }
    if (impl_->sockErr) return {0, impl_->sockErr};
    if (impl_->readDeadline == std::chrono::steady_clock::time_point{}) {
      impl_->readable.wait(lk);
    } else if (impl_->readable.wait_until(lk, impl_->readDeadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= impl_->readDeadline) {
      return {0, Error(ErrorKind::kTimeout, "i/o timeout")};
    }
  }
}

void Session::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(impl_->mu);
  impl_->readDeadline = deadline;
  impl_->readable.notify_all();
}

IoResult Session::Write(std::span<const uint8_t> buf) {
  std::unique_lock lk(impl_->mu);
  Kcp& kcp = impl_->kcp;
  for (;;) {
    if (impl_->closed) return {0, ErrClosedPipe()};
    if (impl_->sockErr) return {0, impl_->sockErr};
    if (kcp.WaitSnd() < kcp.SendLimit()) break;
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

Stats Session::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kcp.stats();
}

Error Dial(std::string_view host, std::string_view port, std::unique_ptr<Session>& session) {
  uint32_t conv = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&conv), sizeof conv) != 1) {
    return Error("kcp: the secure random source failed");
  }
  auto transport = std::make_shared<Transport>();
  boost::system::error_code ec;
  udp::resolver resolver(transport->io);
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) {
    return Errorf(ErrorKind::kDial, "lookup %s: %s", host,
                  ec ? ec.message() : std::string("no such host"));
  }
  udp::endpoint to = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      to = r.endpoint();
      break;
    }
  }
  if (Error err = transport->open(to, false)) return err;
  auto impl = std::make_shared<Session::Impl>(transport, conv, to, true);
  transport->start();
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

  void awaitDatagrams() {
    transport->sock.async_wait(udp::socket::wait_read,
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
      }
      if (backlog.size() >= kAcceptBacklog) return nullptr;
      opened = std::make_shared<Session::Impl>(transport, h.conv, from, false);
      opened->detach = [w = weak_from_this(), from, s = std::weak_ptr(opened)] {
        auto l = w.lock();
        if (!l) return;
        std::lock_guard lk(l->mu);
        auto it = l->sessions.find(from);
        if (it != l->sessions.end() && it->second == s.lock()) l->sessions.erase(it);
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
    transport->sock.close(ec);
  }
};

Error Listener::Listen(std::string_view host, std::string_view port,
                       std::unique_ptr<Listener>& listener) {
  auto transport = std::make_shared<Transport>();
  boost::system::error_code ec;
  udp::resolver resolver(transport->io);
  auto results = resolver.resolve(std::string(host), std::string(port), ec);
  if (ec || results.empty()) {
    return Errorf(ErrorKind::kDial, "lookup %s: %s", host,
                  ec ? ec.message() : std::string("no such host"));
  }
  if (Error err = transport->open(results.begin()->endpoint(), true)) return err;
  auto impl = std::make_shared<Impl>();
  impl->transport = transport;
  transport->start();
  asio::post(transport->io, [impl] { impl->awaitDatagrams(); });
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
