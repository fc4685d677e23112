/*
 * Serves scripted HTTP replies over plain TCP or TLS, and supplies the certificates, scratch
 * directory and CONNECT proxy that go with them. Respond and RespondChunked build the raw bytes of
 * a reply as a list of pieces; HttpTestServer reads one request per connection, passes its target
 * to the handler and writes the pieces out. Both servers run their work in a LoopbackServer
 * callback and record what was asked for under a mutex, which the test reads through targets() or
 * authorities().
 */
#include "tests/support/web_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_server.h"

namespace pacelens::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  // The name needs a writable buffer because mkdtemp fills in the X characters itself; path_ is
  // set only once the directory exists.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pacelens-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Removal errors end up in ec and are dropped, since a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TlsFiles MakeTestCertificates(const std::string& dir, const std::string& subjectAltName) {
  TlsFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  // Extensions for the signing step, which reads them through -extfile; the names in
  // subjectAltName are what clients match the host against. The temporary stream is flushed and
  // closed before the command runs.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << subjectAltName
                                  << "\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "keyUsage=digitalSignature\n"
                                     "extendedKeyUsage=serverAuth\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The cd lets the later names be relative, so ca.key, server.csr and ext.cnf also stay in dir.
  // Only the CA certificate and the server's pair are returned in f.
  const std::string cmd =
      "cd '" + dir + "' && openssl req -x509 " + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj /CN=pacelens-test-ca"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " 2>/dev/null && openssl req " +
      ec +
      " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null &&"
      " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("openssl could not make test certificates");
  return f;
}

// Makes a reply of a single piece, so a pause has nothing to separate. Respond(404, "no", {"X-A:
// 1"}) gives the status line "HTTP/1.1 404 Status", "Content-Length: 2", "X-A: 1", a blank line
// and "no". The extra lines are given without their line end.
HttpReply Respond(int status, const std::string& body, const std::vector<std::string>& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra) head += h + "\r\n";
  head += "\r\n";
  return HttpReply{{head + body}};
}

// Puts the header, each chunk and the end marker in pieces of their own, so that serve can pause
// between them.
HttpReply RespondChunked(const std::vector<std::string>& chunks) {
  HttpReply r;
  r.pieces.push_back(
      "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n");
  char size[32];
  for (const auto& c : chunks) {
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". An empty string would come out
    // as the zero-size chunk that ends the body, so chunks must not be empty.
    snprintf(size, sizeof size, "%zx\r\n", c.size());
    r.pieces.push_back(size + c + "\r\n");
  }
  r.pieces.push_back("0\r\n\r\n");
  return r;
}

// The mutex guards targets, which connection handlers append to while the test may be reading.
// handler and tls are set before the server is made and not changed after.
struct HttpTestServer::Impl {
  HttpHandler handler;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::unique_ptr<detail::LoopbackServer> server;

  // stream carries the HTTP bytes, plain or encrypted; sock is the TCP socket beneath it, and the
  // same object when there is no TLS.
  template <typename Stream>
  void serve(Stream& stream, tcp::socket& sock) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req);
    const std::string target(req.target());
    {
      // Recorded before the handler runs, so a test can see the request while its reply is still
      // being sent. The lock is released first, so a slow handler does not block targets().
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    HttpReply reply = handler(target);
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
      // The pause falls between pieces, not before the first: three pieces make two pauses.
      if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
      asio::write(stream, asio::buffer(reply.pieces[i]));
    }
    // Generated data follows the fixed pieces until more returns false; what that last call leaves
    // in piece is not sent. The string is not cleared between calls.
    if (reply.more) {
      std::string piece;
      while (reply.more(piece)) asio::write(stream, asio::buffer(piece));
    }
    if (reply.holdOpen) detail::LoopbackServer::drain(sock);
  }
};

HttpTestServer::HttpTestServer(HttpHandler handler, const TlsFiles* tls, uint16_t port)
    : impl_(new Impl) {
  impl_->handler = std::move(handler);
  // Without certificate files tls stays null, which is how the callback below knows to serve plain
  // HTTP.
  if (tls != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->serverCert);
    impl_->tls->use_private_key_file(tls->serverKey, asio::ssl::context::pem);
  }
  Impl* impl = impl_.get();
  // Created last, because a connection may use the handler and the TLS context as soon as the
  // server runs.
  impl_->server = std::make_unique<detail::LoopbackServer>(
      [impl](tcp::socket& sock) {
        if (!impl->tls) {
          impl->serve(sock, sock);
          return;
        }
        // The TLS stream only refers to sock, so the socket outlives it and serve can use both.
        asio::ssl::stream<tcp::socket&> stream(sock, *impl->tls);
        stream.handshake(asio::ssl::stream_base::server);
        impl->serve(stream, sock);
        boost::system::error_code ec;
        // With an error code, a client that has already gone does not cause an exception here.
        stream.shutdown(ec);
      },
      port);
}

HttpTestServer::~HttpTestServer() { impl_->server->stop(); }
uint16_t HttpTestServer::port() const { return impl_->server->port(); }
std::vector<std::string> HttpTestServer::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

struct ConnectProxy::Impl {
  mutable std::mutex mu;
  std::vector<std::string> authorities;
  std::unique_ptr<detail::LoopbackServer> server;
};

namespace {

// Copies from one socket to the other until either side ends, then ends both.
void pipe(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  boost::system::error_code ec;
  while (true) {
    size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec) break;
    asio::write(to, asio::buffer(buf, n), ec);
    if (ec) break;
  }
  // The other direction may be waiting in read_some on one of these sockets; shutting both down
  // lets it finish too.
  from.shutdown(tcp::socket::shutdown_both, ec);
  to.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

ConnectProxy::ConnectProxy() : impl_(new Impl) {
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<detail::LoopbackServer>([impl](tcp::socket& client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    http::read_header(client, buffer, parser);
    // For CONNECT the request target is host:port, not a path. It is recorded before the method
    // check, so refused requests are listed as well.
    const std::string authority(parser.get().target());
    {
      std::lock_guard lock(impl->mu);
      impl->authorities.push_back(authority);
    }
    if (parser.get().method() != http::verb::connect) {
      asio::write(client, asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\n\r\n")));
      return;
    }
    const size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    // Turns "[::1]" into "::1", the form the resolver takes; names and IPv4 addresses pass
    // unchanged.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::socket upstream(client.get_executor());
    tcp::resolver resolver(client.get_executor());
    boost::system::error_code ec;
    asio::connect(upstream, resolver.resolve(host, authority.substr(colon + 1), ec), ec);
    if (ec) {
      asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")));
      return;
    }
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    // One direction gets a new thread and the other uses this one. When either pipe ends it shuts
    // both sockets down, so the join returns, and the sockets captured by reference are still
    // alive until then.
    std::thread back([&] { pipe(upstream, client); });
    pipe(client, upstream);
    back.join();
  });
}

// Stopped while the mutex and the list that the handler uses still exist.
ConnectProxy::~ConnectProxy() { impl_->server->stop(); }
uint16_t ConnectProxy::port() const { return impl_->server->port(); }
std::vector<std::string> ConnectProxy::authorities() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorities;
}

}  // namespace pacelens::test
