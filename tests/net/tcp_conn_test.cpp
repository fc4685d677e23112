#include "net/tcp_conn.h"

#include <gtest/gtest.h>

#include <thread>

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
  const auto start = std::chrono::steady_clock::now();
  p.client->SetReadDeadline(Conn::Clock::now() + 100ms);
  uint8_t b;
  IoResult r = p.client->Read({&b, 1});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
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

}  // namespace
}  // namespace pacelens::net
