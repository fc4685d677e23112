/*
 * Sets up what web tests need around a server: a scratch directory, certificates made by the
 * openssl tool, and a CONNECT proxy. The proxy's handler reads a request header, records its
 * target, connects to it and then copies bytes both ways with one thread per direction. The record
 * is shared between the handler and the test under Impl::mu.
 */
#include "tests/support/web_fixture.h"

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "loopback/tcp_server.h"

namespace pacelens::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pacelens-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

loopback::TlsFiles MakeTestCertificates(const std::string& dir, const std::string& subjectAltName) {
  loopback::TlsFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before openssl reads it.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << subjectAltName
                                  << "\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "keyUsage=digitalSignature\n"
                                     "extendedKeyUsage=serverAuth\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Three steps joined by &&: a self-signed CA, a server key with its signing request, then the
  // server certificate signed by that CA. The first failure makes the exit status non-zero.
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

struct ConnectProxy::Impl {
  mutable std::mutex mu;
  std::vector<std::string> authorities;
  std::unique_ptr<loopback::TcpServer> server;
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
  // Ending both sockets wakes the pipe that runs the other way, which may be blocked in a read.
  from.shutdown(tcp::socket::shutdown_both, ec);
  to.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

ConnectProxy::ConnectProxy() : impl_(new Impl) {
  // The handler takes the heap object's address, not this.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<loopback::TcpServer>([impl](tcp::socket& client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    http::read_header(client, buffer, parser);
    const std::string authority(parser.get().target());
    {
      std::lock_guard lock(impl->mu);
      impl->authorities.push_back(authority);
    }
    if (parser.get().method() != http::verb::connect) {
      asio::write(client, asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\n\r\n")));
      return;
    }
    // The last colon splits off the port, since an IPv6 host has colons itself: "[::1]:443" splits
    // at index 5 into "[::1]" and "443", and the brackets are then removed for the resolver.
    const size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::socket upstream(client.get_executor());
    tcp::resolver resolver(client.get_executor());
    boost::system::error_code ec;
    // A failed lookup gives an empty list, which connect reports as an error, so both failures
    // lead to the 502.
    asio::connect(upstream, resolver.resolve(host, authority.substr(colon + 1), ec), ec);
    if (ec) {
      asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")));
      return;
    }
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    std::thread back([&] { pipe(upstream, client); });
    pipe(client, upstream);
    // The thread uses this scope's sockets by reference, so it must end before they go.
    back.join();
  });
}

ConnectProxy::~ConnectProxy() { impl_->server->stop(); }
uint16_t ConnectProxy::port() const { return impl_->server->port(); }
std::vector<std::string> ConnectProxy::authorities() const {
  // The copy is made under the lock, so the caller gets a snapshot that later requests do not
  // change.
  std::lock_guard lock(impl_->mu);
  return impl_->authorities;
}

}  // namespace pacelens::test
