// Our KCP session against kcp-go, directly and through the lossy relay, with either
// side dialling.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kcp/session.h"
#include "tests/interop/kcp/piped_peer.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/timing.h"

namespace pacelens::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Depends on the offset alone, so either end can work out any byte without the rest, and a lost,
// repeated or swapped block shows up. The product wraps at 64 bits and its top byte is kept:
// offsets 0, 1 and 2 give 0x00, 0x9E and 0x3C.
uint8_t patternByte(uint64_t i) { return uint8_t((i * 0x9E3779B97F4A7C15ull) >> 56); }

void lowLatency(Session& s) {
  ASSERT_TRUE(s.SetMtu(1350));
  s.SetStreamMode(true);
  s.SetNoDelay(0, 40, 2, 1);
  s.SetWindowSize(1024, 1024);
}

// Closes the session when a step has not ended within its hang guard, so that a stuck
// read fails instead of hanging the test.
class Watchdog {
 public:
  // The thread sleeps until done_ is set or limit has passed. It keeps a reference to s, so the
  // session must outlive the watchdog.
  Watchdog(Session& s, std::chrono::milliseconds limit)
      : thread_([this, &s, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            fired_ = true;
            // Close runs without the lock, so the destructor can set done_ meanwhile and then
            // waits only in join.
            lk.unlock();
            s.Close();
          }
        }) {}
  ~Watchdog() {
    {
      // Set under the lock, or the thread could test done_, miss the notify and sleep on for the
      // whole limit.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last: members are built in this order, and the thread uses the others as soon as it
  // starts.
  std::thread thread_;
};

// Succeeds only when the peer has answered the whole pattern with the byte 'K'; writes without an
// error are not enough. Blocks are at most 65536 bytes, so 8388608 bytes take 128 writes.
Error sendPattern(Session& s, size_t total) {
  Bytes buf(65536);
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(buf.size(), total - sent);
    for (size_t i = 0; i < n; i++) buf[i] = patternByte(sent + i);
    if (Error err = s.Write(std::span(buf).first(n)).err) return err;
    sent += n;
  }
  uint8_t receipt = 0;
  if (Error err = ReadFull(s, std::span(&receipt, 1))) return err;
  if (receipt != 'K') return Error("wrong receipt");
  return {};
}

Error receivePattern(Session& s, size_t total) {
  Bytes buf(65536);
  for (size_t got = 0; got < total;) {
    // A read may bring fewer bytes than asked, so got moves by r.n. Asking for no more than total
    // - got leaves anything after the pattern unread.
    IoResult r = s.Read(std::span(buf).first(std::min(buf.size(), total - got)));
    if (r.err) return r.err;
    for (size_t i = 0; i < r.n; i++) {
      if (buf[i] != patternByte(got + i)) {
        return Error("wrong byte at offset " + std::to_string(got + i));
      }
    }
    got += r.n;
  }
  const uint8_t receipt = 'K';
  if (Error err = s.Write(std::span(&receipt, 1)).err) return err;
  // KCP has no farewell: the caller keeps the session open, resending the receipt if
  // it is lost, until the peer says it has it. (Its acknowledgement may never come: a
  // sender that has its receipt ends at once.)
  return {};
}

std::string hostPort(const std::string& addr, std::string& port) {
  size_t colon = addr.rfind(':');
  port = addr.substr(colon + 1);
  return addr.substr(0, colon);
}

class KcpInteropEcho : public testing::TestWithParam<bool> {};

TEST_P(KcpInteropEcho, EchoesThroughKcpGo) {
  const bool goListens = GetParam();
  test::PipedPeer peer;
  std::string line, port;
  std::unique_ptr<Session> s;
  std::unique_ptr<Listener> listener;
  if (goListens) {
    ASSERT_FALSE(peer.Start({test::KcpPeerPath(), "-listen", "127.0.0.1:0", "-mode", "echo"}));
    ASSERT_FALSE(peer.WaitFor("LISTEN ", test::kHangGuard, line)) << line;
    std::string host = hostPort(line.substr(7), port);
    ASSERT_FALSE(Dial(host, port, s));
    lowLatency(*s);
    // KCP has no handshake: a listener learns of a session from its first data, so the side that
    // dials speaks first.
    const uint8_t hello = 'H';
    ASSERT_FALSE(s->Write(std::span(&hello, 1)).err);
  } else {
    ASSERT_FALSE(Listener::Listen("127.0.0.1", "0", listener));
    ASSERT_FALSE(peer.Start({test::KcpPeerPath(), "-dial", listener->Addr(), "-mode", "echo"}));
    ASSERT_FALSE(listener->AcceptFor(test::kHangGuard, s)) << "kcp-go did not dial";
    lowLatency(*s);
    uint8_t hello = 0;
    ASSERT_FALSE(ReadFull(*s, std::span(&hello, 1)));
    ASSERT_EQ(hello, 'H');
  }
  // Built after s and so destroyed before it: the thread is joined while the session still exists.
  // One limit covers all the rounds together.
  Watchdog dog(*s, test::kHangGuard);
  size_t offset = 0;
  // A KCP segment header takes 24 bytes, so at the MTU of 1350 set in lowLatency 1326 bytes fill
  // one segment and 1327 need two. offset runs on across rounds (0, 1, 101, 1427 and so on), so
  // each sends a different stretch of the pattern.
  for (size_t n : {1u, 100u, 1326u, 1327u, 4000u, 300000u}) {
    Bytes data(n);
    for (size_t i = 0; i < n; i++) data[i] = patternByte(offset + i);
    offset += n;
    ASSERT_FALSE(s->Write(data).err);
    Bytes back(n);
    ASSERT_FALSE(ReadFull(*s, back)) << n;
    EXPECT_TRUE(back == data) << n;
  }
  EXPECT_FALSE(dog.fired());
}

INSTANTIATE_TEST_SUITE_P(KcpGo, KcpInteropEcho, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "KcpGoListens" : "WeListen");
});

struct Transfer {
  bool goListens;
  bool weSend;
  double loss;
  size_t bytes;
};

void PrintTo(const Transfer& t, std::ostream* os) {
  *os << (t.goListens ? "kcp-go listens, " : "we listen, ")
      << (t.weSend ? "we send " : "we receive ") << t.bytes << " bytes at " << t.loss * 100
      << "% loss";
}

class KcpInteropTransfer : public testing::TestWithParam<Transfer> {};

TEST_P(KcpInteropTransfer, ArrivesIntactAndInOrder) {
  const Transfer t = GetParam();
  const char* goMode = t.weSend ? "recv" : "send";
  std::string bytes = std::to_string(t.bytes);
  // A kcp-go receiver keeps its session open after its receipt, so that the receipt gets
  // through however long that takes: until the test stops it.
  const std::string linger = std::to_string(2 * test::kHangGuard.count()) + "s";
  test::PipedPeer peer;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<test::LossyRelay> relay;
  test::LossyRelayOptions faults;
  faults.loss = t.loss;
  faults.duplicate = 0.02;
  faults.reorder = 0.05;
  faults.delayMs = 2;
  faults.jitterMs = 3;
  faults.seed = 11;

  std::string line, port;
  uint16_t listenPort = 0;
  if (t.goListens) {
    ASSERT_FALSE(peer.Start({test::KcpPeerPath(), "-listen", "127.0.0.1:0", "-mode", goMode,
                             "-bytes", bytes, "-linger", linger}));
    ASSERT_FALSE(peer.WaitFor("LISTEN ", test::kHangGuard, line)) << line;
    hostPort(line.substr(7), port);
    listenPort = uint16_t(std::stoi(port));
  } else {
    ASSERT_FALSE(Listener::Listen("127.0.0.1", "0", listener));
    listenPort = listener->Port();
  }
  uint16_t dialPort = listenPort;
  // The relay stands in front of the listener, whichever side that is, and the other side dials
  // the relay's port. At 0% loss there is no relay, so the duplicates, reordering and delay above
  // do not apply either.
  if (t.loss > 0) {
    relay = std::make_unique<test::LossyRelay>(listenPort, faults);
    ASSERT_FALSE(relay->Start());
    dialPort = relay->port();
  }

  std::unique_ptr<Session> s;
  if (t.goListens) {
    ASSERT_FALSE(Dial("127.0.0.1", std::to_string(dialPort), s));
    lowLatency(*s);
    const uint8_t hello = 'H';
    ASSERT_FALSE(s->Write(std::span(&hello, 1)).err);
  } else {
    ASSERT_FALSE(peer.Start({test::KcpPeerPath(), "-dial", "127.0.0.1:" + std::to_string(dialPort),
                             "-mode", goMode, "-bytes", bytes, "-linger", linger}));
    ASSERT_FALSE(listener->AcceptFor(test::kHangGuard, s)) << "kcp-go did not dial";
    lowLatency(*s);
    uint8_t hello = 0;
    ASSERT_FALSE(ReadFull(*s, std::span(&hello, 1)));
    ASSERT_EQ(hello, 'H');
  }

  auto start = std::chrono::steady_clock::now();
  {
    // 8 MB at 0% loss or 256 KB at 30% takes a few seconds; the guard only stops a hang.
    Watchdog dog(*s, 2 * test::kHangGuard);
    Error err = t.weSend ? sendPattern(*s, t.bytes) : receivePattern(*s, t.bytes);
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(dog.fired()) << "the transfer hung";
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The watchdog is gone by now but the session is still open: when we receive, a lost 'K' may
  // have to be resent before the peer reports OK.
  ASSERT_FALSE(peer.WaitFor("OK ", test::kHangGuard, line));
  // The space after the count keeps a longer number from matching: 1048576 must not accept
  // 10485760.
  EXPECT_EQ(line.rfind(std::string("OK ") + goMode + " " + bytes + " ", 0), 0u) << line;
  Stats st = s->stats();
  std::printf("%s: %.2f s, %.1f MB/s, %llu of %llu segments resent (%llu fast)\n",
              testing::PrintToString(t).c_str(), secs, t.bytes / secs / 1e6,
              (unsigned long long)st.segmentsRetransmitted, (unsigned long long)st.segmentsSent,
              (unsigned long long)st.fastRetransmits);
  s->Close();
}

// Two listening sides, two directions and three loss rates make 12 transfers.
std::vector<Transfer> transfers() {
  std::vector<Transfer> all;
  for (bool goListens : {true, false}) {
    for (bool weSend : {true, false}) {
      all.push_back({goListens, weSend, 0.0, 8 << 20});
      all.push_back({goListens, weSend, 0.1, 1 << 20});
      all.push_back({goListens, weSend, 0.3, 256 << 10});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(KcpGo, KcpInteropTransfer, testing::ValuesIn(transfers()));

}  // namespace
}  // namespace pacelens::kcp
