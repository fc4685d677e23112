#include "kcp/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "kcp/session_hooks.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/timing.h"
#include "utils/fiber.h"

namespace pacelens::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, size_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(((from + i) * 0x9E3779B97F4A7C15ull) >> 56);
  return b;
}

// The settings a KMP session applies right after dialling.
void lowLatency(Session& s) {
  ASSERT_TRUE(s.SetMtu(1350));
  s.SetStreamMode(true);
  s.SetNoDelay(0, 40, 2, 1);
  s.SetWindowSize(1024, 1024);
}

// Reads exactly n bytes, failing the test on an error.
Bytes readN(Session& s, size_t n) {
  Bytes got(n);
  size_t have = 0;
  while (have < n) {
    IoResult r = s.Read(std::span(got).subspan(have));
    if (r.err) {
      ADD_FAILURE() << "read after " << have << " bytes: " << r.err.text();
      got.resize(have);
      return got;
    }
    have += r.n;
  }
  return got;
}

struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
  std::unique_ptr<test::LossyRelay> relay;
};

// A listener and a dialled session, through a lossy relay when options are given.
void connect(Pair& p, const test::LossyRelayOptions* faults = nullptr) {
  ASSERT_FALSE(Listener::Listen("127.0.0.1", "0", p.listener));
  uint16_t port = p.listener->Port();
  if (faults) {
    p.relay = std::make_unique<test::LossyRelay>(port, *faults);
    ASSERT_FALSE(p.relay->Start());
    port = p.relay->port();
  }
  ASSERT_FALSE(Dial("127.0.0.1", std::to_string(port), p.client));
  lowLatency(*p.client);
  // The listener sees the session once the first datagram arrives.
  ASSERT_EQ(p.client->Write(pattern(1)).n, 1u);
  ASSERT_FALSE(p.listener->AcceptFor(5s, p.server));
  EXPECT_EQ(p.server->conv(), p.client->conv());
  lowLatency(*p.server);
  EXPECT_EQ(readN(*p.server, 1), pattern(1));
}

TEST(KcpSession, EchoesInBothDirections) {
  Pair p;
  connect(p);
  for (size_t n : {1u, 1326u, 1327u, 100000u}) {
    ASSERT_EQ(p.client->Write(pattern(n, n)).n, n);
    Bytes got = readN(*p.server, n);
    ASSERT_EQ(p.server->Write(got).n, n);
    EXPECT_EQ(readN(*p.client, n), pattern(n, n));
  }
}

TEST(KcpSession, BulkTransferThroughALossyRelayArrivesIntactAndInOrder) {
  struct Case {
    double loss;
    size_t bytes;
  };
  for (Case c : {Case{0.0, 4 << 20}, Case{0.1, 1 << 20}, Case{0.3, 256 << 10}}) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss);
    test::LossyRelayOptions faults;
    faults.loss = c.loss;
    faults.duplicate = 0.02;
    faults.reorder = 0.05;
    faults.delayMs = 2;
    faults.jitterMs = 3;
    faults.seed = 7;
    Pair p;
    connect(p, &faults);
    Bytes data = pattern(c.bytes);
    // Both directions at once.
    auto up = std::async(std::launch::async, [&] { return p.client->Write(data).err; });
    auto down = std::async(std::launch::async, [&] { return p.server->Write(data).err; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(readN(*p.server, c.bytes) == data);
    EXPECT_TRUE(readN(*p.client, c.bytes) == data);
    EXPECT_FALSE(up.get());
    EXPECT_FALSE(down.get());
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto counts = p.relay->counts();
    if (c.loss > 0) {
      EXPECT_GT(counts.dropped, 10u) << "the relay did lose datagrams";
    }
    std::printf("loss %.0f%%: 2 x %zu bytes in %.2f s, relay saw %llu datagrams, dropped %llu\n",
                c.loss * 100, c.bytes, secs, (unsigned long long)counts.received,
                (unsigned long long)counts.dropped);
  }
}

TEST(KcpSession, WritesFromSeveralThreadsNeverInterleave) {
  Pair p;
  connect(p);
  constexpr int kThreads = 4, kFrames = 200;
  constexpr size_t kFrame = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      Bytes frame(kFrame, uint8_t('A' + t));
      for (int i = 0; i < kFrames; i++) ASSERT_FALSE(p.client->Write(frame).err);
    });
  }
  Bytes all = readN(*p.server, kThreads * kFrames * kFrame);
  for (auto& w : writers) w.join();
  int seen[kThreads] = {};
  for (size_t at = 0; at < all.size(); at += kFrame) {
    uint8_t tag = all[at];
    ASSERT_GE(tag, 'A');
    ASSERT_LT(tag, 'A' + kThreads);
    seen[tag - 'A']++;
    for (size_t i = 1; i < kFrame; i++) ASSERT_EQ(all[at + i], tag) << "frame at " << at;
  }
  for (int s : seen) EXPECT_EQ(s, kFrames);
}

TEST(KcpSession, WriteWaitsForRoomWithoutTimeLimit) {
  Pair p;
  connect(p);
  p.client->SetWindowSize(4, 4);
  p.server->SetWindowSize(4, 4);
  // The server reads nothing: its queue fills, its window closes, and the client's
  // writes stop once its own queue reaches the window.
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 40; i++) {
      if (p.client->Write(pattern(1326)).err) return;
      written += 1326;
    }
  });
  // The server never reads before the check, so the writer cannot be done by then on any
  // machine; the 600 ms are a time that a limit on the wait would have ended.
  std::this_thread::sleep_for(600ms);
  size_t stalled = written;
  EXPECT_LT(stalled, 40u * 1326);
  Bytes got = readN(*p.server, 40 * 1326);
  writer.join();
  EXPECT_EQ(written.load(), 40u * 1326);
  for (size_t i = 0; i < 40; i++) {
    EXPECT_TRUE(Bytes(got.begin() + i * 1326, got.begin() + (i + 1) * 1326) == pattern(1326));
  }
}

TEST(KcpSession, CloseFailsPendingAndLaterCalls) {
  Pair p;
  connect(p);
  auto pending = std::async(std::launch::async, [&] {
    Bytes buf(10);
    return p.client->Read(buf).err;
  });
  std::this_thread::sleep_for(50ms);
  p.client->Close();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().text(), "io: read/write on closed pipe");
  EXPECT_TRUE(p.client->Write(pattern(3)).err.is(ErrorKind::kClosed));
  Bytes buf(3);
  EXPECT_TRUE(p.client->Read(buf).err.is(ErrorKind::kClosed));
  p.client->Close();
  // Closing the listener closes the sessions it opened.
  p.listener->Close();
  EXPECT_TRUE(p.server->Read(buf).err.is(ErrorKind::kClosed));
  std::unique_ptr<Session> none;
  EXPECT_TRUE(p.listener->Accept(none).is(ErrorKind::kClosed));
}

TEST(KcpSession, CloseFlushesWhatIsQueued) {
  Pair p;
  connect(p);
  Bytes data = pattern(20000);
  ASSERT_FALSE(p.client->Write(data).err);
  p.client->Close();
  EXPECT_TRUE(readN(*p.server, data.size()) == data);
}

// A session dialled on a fiber ticks on its loop whether or not the fiber reads or
// writes: here the fiber waits on something else entirely while, through a lossy path,
// its own data is retransmitted until the peer has it all, and the peer's data is
// acknowledged until nothing of it waits to be sent.
TEST(KcpSession, OnAFiberTheLoopTicksASessionNobodyReads) {
  constexpr size_t kBytes = 20000;  // well within both windows
  std::unique_ptr<Listener> listener;
  ASSERT_FALSE(Listener::Listen("127.0.0.1", "0", listener));
  test::LossyRelayOptions faults;
  faults.loss = 0.2;
  faults.seed = 11;
  test::LossyRelay relay(listener->Port(), faults);
  ASSERT_FALSE(relay.Start());
  const int go = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Bytes fiberGot;
  Error fiberErr;
  bool wokenEarly = false;
  {
    fiber::Loop loop;
    fiber::Handle client = loop.Spawn([&] {
      std::unique_ptr<Session> s;
      if ((fiberErr = Dial("127.0.0.1", std::to_string(relay.port()), s))) return;
      lowLatency(*s);
      if ((fiberErr = s->Write(pattern(kBytes)).err)) return;
      pollfd p{go, POLLIN, 0};
      wokenEarly =
          fiber::Poll(&p, 1, int(std::chrono::milliseconds(test::kHangGuard).count())) != 1;
      fiberGot = readN(*s, kBytes);
    });

    std::unique_ptr<Session> server;
    ASSERT_FALSE(listener->AcceptFor(test::kHangGuard, server));
    lowLatency(*server);
    server->SetReadDeadline(std::chrono::steady_clock::now() + test::kHangGuard);
    EXPECT_TRUE(readN(*server, kBytes) == pattern(kBytes));  // the fiber's retransmissions
    ASSERT_FALSE(server->Write(pattern(kBytes, 7)).err);
    const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
    while (server->WaitSnd() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(server->WaitSnd(), 0u) << "the fiber's session never acknowledged it all";
    uint64_t one = 1;
    ASSERT_EQ(::write(go, &one, sizeof one), ssize_t(sizeof one));
    client.Join();
  }
  ::close(go);
  EXPECT_FALSE(fiberErr) << fiberErr.text();
  EXPECT_FALSE(wokenEarly);
  EXPECT_TRUE(fiberGot == pattern(kBytes, 7));
  EXPECT_GT(relay.counts().dropped, 0u);
}

TEST(KcpSession, RefusedPortFailsTheReadInsteadOfSpinning) {
  // A bound socket that never reads stands for a port without a listener only if
  // closed; take a free port and release it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::unique_ptr<Session> s;
  ASSERT_FALSE(Dial("127.0.0.1", std::to_string(ntohs(a.sin_port)), s));
  lowLatency(*s);
  s->Write(pattern(100));
  auto read = std::async(std::launch::async, [&] {
    Bytes buf(10);
    return s->Read(buf).err;
  });
  // A read that spins on the refusal never ends.
  ASSERT_EQ(read.wait_for(test::kHangGuard), std::future_status::ready);
  Error err = read.get();
  EXPECT_NE(err.text().find("connection refused"), std::string::npos) << err.text();
  EXPECT_TRUE(s->Write(pattern(1)).err);
  s->Close();
}

TEST(KcpSession, MessageModeKeepsWriteBoundaries) {
  Pair p;
  connect(p);
  p.client->SetStreamMode(false);
  p.server->SetStreamMode(false);
  // Writes longer than a segment become MSS-sized messages, as kcp-go cuts them.
  for (size_t n : {10u, 2000u, 5u}) ASSERT_EQ(p.client->Write(pattern(n)).n, n);
  Bytes buf(4000);
  std::vector<size_t> sizes;
  while (sizes.size() < 4) {
    IoResult r = p.server->Read(buf);
    ASSERT_FALSE(r.err) << r.err.text();
    sizes.push_back(r.n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 1326, 674, 5}));
  ASSERT_EQ(p.client->Write(pattern(100)).n, 100u);
  Bytes small(50);
  IoResult r = p.server->Read(small);
  EXPECT_EQ(r.err.text(), "io: short buffer");
  r = p.server->Read(buf);
  EXPECT_EQ(r.n, 100u);
  EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + 100) == pattern(100));
}

// Puts a hook in place of the send system call for one test.
struct SendHook {
  explicit SendHook(hooks::SendBatch hook) { hooks::SetSendBatch(std::move(hook)); }
  ~SendHook() { hooks::SetSendBatch(nullptr); }
};

// Datagrams of a dialled session go out on its connected socket, with no address.
bool fromDialled(const mmsghdr* msgs) { return msgs[0].msg_hdr.msg_name == nullptr; }

// A socket that is slow to take datagrams must hold up nothing but the sending itself:
// every send happens with the session's lock free, whichever thread sends (a writer,
// a reader acknowledging, the I/O thread of the dialled session or of the listener).
// The hook checks that the lock is free by taking it from another thread.
TEST(KcpSession, SendsNeverHoldTheSessionLock) {
  Pair p;
  connect(p);
  // Shared with the hook, which a sending thread may still be running when the test ends.
  struct Probe {
    std::atomic<bool> on{true};
    std::atomic<int> probes{0}, blocked{0}, inFlight{0};
  };
  auto probe = std::make_shared<Probe>();
  Session* client = p.client.get();
  Session* server = p.server.get();
  SendHook hook([probe, client, server](int fd, mmsghdr* msgs, unsigned n) {
    ++probe->inFlight;
    if (probe->on && probe->probes < 50 && probe->blocked == 0) {
      ++probe->probes;
      auto check = std::async(std::launch::async, [&] {
        (void)client->WaitSnd();
        (void)server->WaitSnd();
      });
      if (check.wait_for(10s) != std::future_status::ready) ++probe->blocked;
    }
    int r = ::sendmmsg(fd, msgs, n, 0);
    --probe->inFlight;
    return r;
  });
  Bytes data = pattern(200000);
  auto echo = std::async(std::launch::async, [&] {
    Bytes got = readN(*p.server, data.size());
    EXPECT_FALSE(p.server->Write(got).err);
  });
  ASSERT_FALSE(p.client->Write(data).err);
  EXPECT_TRUE(readN(*p.client, data.size()) == data);
  echo.get();
  // No probe may start once the sessions begin to go; wait for the ones under way.
  probe->on = false;
  for (int i = 0; i < 2000 && probe->inFlight > 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_GT(probe->probes, 0);
  EXPECT_EQ(probe->blocked, 0);
}

// Datagrams that a full socket buffer refuses wait for room, in order, and go out when
// it comes; the write that made them returns at once.
TEST(KcpSession, AFullSocketBufferDelaysDatagramsInOrder) {
  Pair p;
  connect(p);
  // Shared with the hook, which a sending thread may still be running when the test ends.
  struct Seen {
    std::mutex mu;
    int refusals = 3;
    Bytes refused, firstAfter;
  };
  auto seen = std::make_shared<Seen>();
  SendHook hook([seen](int fd, mmsghdr* msgs, unsigned n) {
    if (fromDialled(msgs)) {
      std::lock_guard lk(seen->mu);
      const iovec& v = *msgs[0].msg_hdr.msg_iov;
      Bytes first(static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
      if (seen->refusals > 0) {
        if (seen->refused.empty()) seen->refused = first;
        --seen->refusals;
        errno = EAGAIN;
        return -1;
      }
      if (seen->firstAfter.empty()) seen->firstAfter = first;
    }
    return ::sendmmsg(fd, msgs, n, 0);
  });
  Bytes data = pattern(5000);
  ASSERT_FALSE(p.client->Write(data).err);
  EXPECT_TRUE(readN(*p.server, data.size()) == data);
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->refusals, 0);
  EXPECT_FALSE(seen->refused.empty());
  EXPECT_TRUE(seen->firstAfter == seen->refused) << "the refused datagram is the next one sent";
}

TEST(KcpSession, DialReportsUnresolvableHosts) {
  std::unique_ptr<Session> s;
  Error err = Dial("no-such-host.invalid", "6935", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("lookup no-such-host.invalid: ", 0), 0u) << err.text();
  EXPECT_EQ(s, nullptr);
}

// Raw datagrams against the listener's routing by address and conv.
TEST(KcpListener, KeysSessionsByPeerAddress) {
  std::unique_ptr<Listener> l;
  ASSERT_FALSE(Listener::Listen("127.0.0.1", "0", l));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l->Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto send = [&](uint32_t conv, uint8_t cmd, uint32_t sn, Bytes data = {}) {
    SegmentHeader h;
    h.conv = conv;
    h.cmd = cmd;
    h.sn = sn;
    h.wnd = 32;
    h.len = uint32_t(data.size());
    Bytes d(kHeaderSize);
    EncodeHeader(h, d.data());
    d.insert(d.end(), data.begin(), data.end());
    ASSERT_EQ(::send(fd, d.data(), d.size(), 0), ssize_t(d.size()));
  };
  std::unique_ptr<Session> s;
  // Too short to open anything.
  ASSERT_EQ(::send(fd, "abc", 3, 0), 3);
  EXPECT_EQ(l->AcceptFor(100ms, s).text(), "i/o timeout");
  // Any command opens a session with that conv.
  send(0xAA, kCmdWask, 5);
  ASSERT_FALSE(l->AcceptFor(2s, s));
  EXPECT_EQ(s->conv(), 0xAAu);
  // Another conv from the same address is dropped unless its sn is 0.
  send(0xBB, kCmdPush, 3, pattern(4));
  EXPECT_EQ(l->AcceptFor(100ms, s).text(), "i/o timeout");
  send(0xBB, kCmdPush, 0, pattern(4));
  std::unique_ptr<Session> replacement;
  ASSERT_FALSE(l->AcceptFor(2s, replacement));
  EXPECT_EQ(replacement->conv(), 0xBBu);
  EXPECT_EQ(readN(*replacement, 4), pattern(4));
  Bytes buf(4);
  EXPECT_TRUE(s->Read(buf).err.is(ErrorKind::kClosed)) << "the replaced session is closed";
  // Once closed here, the session's late datagrams open no new one; another conv does.
  replacement->Close();
  send(0xBB, kCmdAck, 1);
  send(0xBB, kCmdPush, 0, pattern(4));
  EXPECT_EQ(l->AcceptFor(100ms, s).text(), "i/o timeout");
  send(0xCC, kCmdPush, 0, pattern(4));
  ASSERT_FALSE(l->AcceptFor(2s, s));
  EXPECT_EQ(s->conv(), 0xCCu);
  ::close(fd);
}

}  // namespace
}  // namespace pacelens::kcp
