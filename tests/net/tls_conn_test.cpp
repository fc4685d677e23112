/*
 * Runs the TLS client and server ends against each other over an in-memory pipe, so certificates,
 * deadlines and closes are tested without sockets. ClientTls and ServerTls each take ownership of
 * a connection, while the fixture keeps a shared handle to the raw pipe underneath so it can break
 * off a handshake that has failed. Trust comes from SSL_CERT_FILE, which has to be set before a
 * client handshake starts and is unset after each fixture test.
 */
#include "net/tls_conn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "tests/support/duplex.h"
#include "tests/support/web_fixture.h"

namespace pacelens::net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The shared end of an in-memory pair, owned by the TLS layer but still reachable.
class Ref final : public Conn {
 public:
  explicit Ref(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  IoResult Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  void SetReadDeadline(Clock::time_point d) override { c_->SetReadDeadline(d); }
  void Close() override { c_->Close(); }

 private:
  // Shared so that connect() can still close the raw end after the unique_ptr around it has been
  // handed over.
  std::shared_ptr<Conn> c_;
};

class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = test::MakeTestCertificates(dir_.path()); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // A client and a server end over memory; the server's handshake on its own thread.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> connect(const std::string& host,
                                                                  Error& clientErr) {
    auto [a, b] = test::DuplexConn::Pair();
    std::unique_ptr<Conn> server;
    // The thread fills the local server by reference, which holds only because the join comes
    // before the return.
    std::thread t([&, b = b] {
      server = ServerTls(std::make_unique<Ref>(b), files_.serverCert, files_.serverKey).first;
      // Closing the pipe lets the client fail at once instead of waiting out its 5 s deadline.
      if (!server) b->Close();
    });
    auto [client, err] = ClientTls(std::make_unique<Ref>(a), host, Conn::Clock::now() + 5s);
    clientErr = err;
    // ServerTls gets no deadline here, so without this close the join could wait forever for a
    // client that has given up.
    if (err) a->Close();
    t.join();
    return {std::move(client), std::move(server)};
  }

  test::TempDir dir_;
  loopback::TlsFiles files_;
};

TEST_F(TlsConnTest, CarriesBytesBothWaysWhileBothSidesWrite) {
  setenv("SSL_CERT_FILE", files_.caCert.c_str(), 1);
  Error err;
  auto [client, server] = connect("localhost", err);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(server);

  // The client reads on one thread while another writes: 2 MB each way.
  Bytes up(2 << 20), down(2 << 20);
  // The two multipliers give each direction its own pattern (byte 1 is 7 up and 13 down), so
  // mixed-up directions would not compare equal.
  for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 7), down[i] = uint8_t(i * 13);
  Bytes gotDown(down.size()), gotUp(up.size());
  std::thread serverSide([&] {
    std::thread w([&] { EXPECT_FALSE(server->Write(down).err); });
    EXPECT_FALSE(ReadFull(*server, gotUp));
    w.join();
  });
  std::thread writer([&] {
    // 2 MB is 512 whole pieces of 4096 bytes, so subspan never reaches past the end.
    for (size_t at = 0; at < up.size(); at += 4096) {
      ASSERT_FALSE(client->Write(std::span(up).subspan(at, 4096)).err);
    }
  });
  EXPECT_FALSE(ReadFull(*client, gotDown));
  writer.join();
  serverSide.join();
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(gotDown, down);

  // The read deadline is the inner connection's.
  client->SetReadDeadline(Conn::Clock::now() + 50ms);
  uint8_t b[1];
  EXPECT_TRUE(client->Read(b).err.is(ErrorKind::kTimeout));
  // Clears the expired deadline; the next read must report the server's close and not a second
  // timeout.
  client->SetReadDeadline({});
  server->Close();
  EXPECT_TRUE(isEOF(client->Read(b).err));
}

TEST_F(TlsConnTest, VerifiesTheCertificate) {
  struct Case {
    bool trustCa;
    std::string host;
    // Empty when the handshake is expected to succeed.
    std::string err;
  } cases[] = {
      {false, "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {true, "example.org", "tls: failed to verify certificate: hostname mismatch"},
      {true, "127.0.0.2", "tls: failed to verify certificate: IP address mismatch"},
      {true, "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    if (c.trustCa) {
      setenv("SSL_CERT_FILE", files_.caCert.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    Error err;
    auto conns = connect(c.host, err);
    EXPECT_EQ(err.text(), c.err) << c.host;
    if (!c.err.empty()) {
      EXPECT_TRUE(err.is(ErrorKind::kTls));
    }
  }
}

TEST(TlsConn, SilentOrGarbledPeers) {
  // A peer that says nothing: the handshake ends at its deadline.
  auto [a, b] = test::DuplexConn::Pair();
  auto [none, err] = ClientTls(std::make_unique<Ref>(a), "localhost", Conn::Clock::now() + 100ms);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err.is(ErrorKind::kTimeout)) << err.text();

  // A peer that answers with something else than TLS, then closes.
  auto [c, d] = test::DuplexConn::Pair();
  const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
  // Written before the client starts, so the reply already waits in the pipe and no second thread
  // is needed.
  d->Write({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
  d->CloseWrite();
  auto [bad, berr] = ClientTls(std::make_unique<Ref>(c), "localhost", Conn::Clock::now() + 5s);
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(berr.is(ErrorKind::kTls)) << berr.text();
  // rfind from position 0 is a starts-with test; the rest of the text is left open.
  EXPECT_EQ(berr.text().rfind("tls: handshake failed: ", 0), 0u) << berr.text();
}

}  // namespace
}  // namespace pacelens::net
