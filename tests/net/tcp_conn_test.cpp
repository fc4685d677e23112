#include "net/tcp_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/support/timing.h"

namespace pacelens::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<Conn> client, server;
};

Pair connected() {
  Pair p;
  auto [l, err] = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_FALSE(err) << err.text();
  p.listener = std::move(l);
  std::thread accept([&] { p.server = p.listener->Accept().first; });
  auto [c, derr] = DialTcp("127.0.0.1", std::to_string(p.listener->port()));
  EXPECT_FALSE(derr) << derr.text();
  p.client = std::move(c);
  accept.join();
  return p;
}

TEST(TcpConn, CarriesBytesBothWaysAndEndsWithEOF) {
  Pair p = connected();
  ASSERT_TRUE(p.client && p.server);
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  std::thread writer([&] {
    EXPECT_FALSE(p.server->Write(big).err);
    p.server->Close();
  });
  std::vector<uint8_t> got(big.size());
  EXPECT_FALSE(ReadFull(*p.client, got));
  EXPECT_EQ(got, big);
  uint8_t b;
  EXPECT_EQ(p.client->Read({&b, 1}).err.text(), "EOF");
  EXPECT_TRUE(isEOF(p.client->Read({&b, 1}).err));
  writer.join();
}

TEST(TcpConn, ReadDeadlineIsAPointInTime) {
  Pair p = connected();
  // On the connection's own clock: not before the deadline, and not at some later time
  // (a deadline ignored, or re-armed for each wait) either.
  const auto start = Conn::Clock::now();
  p.client->SetReadDeadline(start + 100ms);
  uint8_t b;
  IoResult r = p.client->Read({&b, 1});
  const auto took = Conn::Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 100ms + test::kSlack);
  const std::string text = r.err.text();
  EXPECT_EQ(text.rfind("read tcp 127.0.0.1:", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 13), ": i/o timeout") << text;
  EXPECT_TRUE(r.err.is(ErrorKind::kTimeout));
  // A deadline already past fails even with data waiting; clearing it reads again.
  p.server->Write(std::vector<uint8_t>{7});
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(p.client->Read({&b, 1}).err);
  p.client->SetReadDeadline({});
  EXPECT_EQ(p.client->Read({&b, 1}).n, 1u);
}

TEST(TcpConn, CloseWakesABlockedRead) {
  Pair p = connected();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.client->Close();
  });
  uint8_t b;
  IoResult r = p.client->Read({&b, 1});
  closer.join();
  EXPECT_TRUE(r.err.is(ErrorKind::kClosed)) << r.err.text();
  EXPECT_TRUE(p.client->Write(std::vector<uint8_t>{1}).err.is(ErrorKind::kClosed));
}

TEST(TcpConn, DialErrors) {
  const uint16_t port = [] {
    auto [l, err] = TcpListener::Listen("127.0.0.1", 0);
    return l->port();  // closed again here: nothing listens on it
  }();
  auto [c, err] = DialTcp("127.0.0.1", std::to_string(port));
  EXPECT_FALSE(c);
  EXPECT_EQ(err.text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(err.is(ErrorKind::kRefused));
}

// The KMP dial looks its host up here first, so that a name server that never answers
// is bounded like the TCP dials.
TEST(TcpConn, LookupHostGivesOneAddressIpv4First) {
  const auto soon = Conn::Clock::now() + std::chrono::seconds(5);
  const struct {
    const char* host;
    Conn::Clock::time_point deadline;
    const char* want;
  } cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"::1", {}, "::1"},
      {"localhost", {}, "127.0.0.1"},
      {"localhost", soon, "127.0.0.1"},
      {"127.0.0.1", Conn::Clock::now(), "127.0.0.1"},  // an address needs no time
  };
  for (const auto& c : cases) {
    std::string address;
    EXPECT_FALSE(LookupHost(c.host, c.deadline, address)) << c.host;
    EXPECT_EQ(address, c.want) << c.host;
  }
}

TEST(TcpConn, DialIsBoundedWhenSynsAreDropped) {
  // A listener that never accepts, with a backlog of 0: once its queue is full the
  // kernel drops further SYNs, as a filtered host does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::vector<std::unique_ptr<Conn>> queued;
  std::vector<Phase> phases;
  Error err;
  for (int i = 0; i < 16 && !err; ++i) {
    DialOptions options{Conn::Clock::now() + 300ms, [&](Phase p) { phases.push_back(p); }};
    const auto start = Conn::Clock::now();
    auto [c, derr] = DialTcp("127.0.0.1", port, options);
    // The kernel's own SYN retries would take a minute or more.
    EXPECT_LT(Conn::Clock::now() - start, 300ms + test::kSlack);
    if (c) queued.push_back(std::move(c));
    err = derr;
  }
  ::close(fd);
  EXPECT_TRUE(err.is(ErrorKind::kTimeout)) << err.text();
  EXPECT_EQ(err.text(), "dial tcp 127.0.0.1:" + port + ": i/o timeout");
  // Every dial resolved; all but the last connected.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::kResolve), int(queued.size()) + 1);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), Phase::kConnect), int(queued.size()));
}

}  // namespace
}  // namespace pacelens::net
