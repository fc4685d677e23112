/*
 * Checks the client half of the handshake over an in-memory connection pair: the two writes it
 * makes, its indifference to what the server's bytes hold, and the errors for a closed or broken
 * connection. The first test runs the client on a thread and plays the server itself. The others
 * prepare the server's behaviour beforehand and run the client inline.
 */
#include "protocol/rtmp/handshake.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/duplex.h"

namespace pacelens::rtmp {
namespace {

using test::DuplexConn;

TEST(HandshakeClient, SendsC0C1ThenEchoesS1) {
  auto [client, server] = DuplexConn::Pair();
  Error result;
  // The handshake blocks until the server half has replied, so it needs its own thread; result may
  // be read once that thread is joined.
  std::thread run([&, c = client] { result = HandshakeClient(*c, *c); });
  ASSERT_TRUE(server->WaitFor(1537, std::chrono::seconds(5)));
  const std::vector<uint8_t> c0c1 = server->Drain();
  ASSERT_EQ(c0c1.size(), 1537u);
  EXPECT_EQ(c0c1[0], 0x03);
  EXPECT_EQ(std::vector<uint8_t>(c0c1.begin() + 1, c0c1.begin() + 9), std::vector<uint8_t>(8, 0));
  EXPECT_NE(std::vector<uint8_t>(c0c1.begin() + 9, c0c1.end()), std::vector<uint8_t>(1528, 0));
  // An S0 other than 3 and an S2 that echoes nothing are taken all the same.
  std::vector<uint8_t> s(1 + 2 * 1536);
  s[0] = 0x06;
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 13);
  server->Write(s);
  ASSERT_TRUE(server->WaitFor(1536, std::chrono::seconds(5)));
  run.join();
  EXPECT_FALSE(result) << result.text();
  EXPECT_EQ(server->Drain(), std::vector<uint8_t>(s.begin() + 1, s.begin() + 1537));
  EXPECT_EQ(client->writes(), 2);
}

TEST(HandshakeClient, ServerThatCloses) {
  struct Case {
    size_t sent;
    // A reply cut off after 1537 of its 3073 bytes is told apart from one that ends before its
    // first byte.
    const char* error;
  } cases[] = {{0, "EOF"}, {1537, "unexpected EOF"}};
  for (const Case& c : cases) {
    auto [client, server] = DuplexConn::Pair();
    server->Write(std::vector<uint8_t>(c.sent, 3));
    server->CloseWrite();
    EXPECT_EQ(HandshakeClient(*client, *client).text(), c.error);
  }
}

TEST(HandshakeClient, WriteErrorPassesThrough) {
  auto [client, server] = DuplexConn::Pair();
  client->FailWriteAt(1, Error("write tcp: broken pipe"));
  EXPECT_EQ(HandshakeClient(*client, *client).text(), "write tcp: broken pipe");
}

}  // namespace
}  // namespace pacelens::rtmp
