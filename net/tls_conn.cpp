#include "net/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <climits>
#include <mutex>
#include <vector>

#include "net/tls.h"
#include "utils/format.h"

namespace pacelens::net {

namespace {

// The reason of the last OpenSSL failure, or the fallback.
std::string lastSslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// OpenSSL reads ciphertext from one memory buffer and writes it to another; this class
// moves the bytes between those buffers and the inner connection.
//
// Locks: writeMu_ orders the ciphertext on the wire (every drain of the outgoing buffer
// is sent before the next drain); sslMu_ guards the SSL object and is held only while
// OpenSSL runs, never during I/O. Order: writeMu_, then sslMu_. readMu_ keeps to one
// reader.
class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> inner, std::unique_ptr<boost::asio::ssl::context> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  ~TlsConn() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees both memory buffers
  }

  // The client handshake for host, or the server's when host is empty.
  Error handshake(const std::string& host) {
    ssl_ = SSL_new(ctx_->native_handle());
    if (ssl_ == nullptr) return Error(ErrorKind::kTls, "tls: " + lastSslError("no SSL object"));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
      BIO_free(in_);
      BIO_free(out_);
      return Error(ErrorKind::kTls, "tls: no memory buffer");
    }
    BIO_set_mem_eof_return(in_, -1);  // empty means "wait for more", not the end
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    if (host.empty()) {
      SSL_set_accept_state(ssl_);
    } else {
      if (Error err = detail::prepareClient(ssl_, host)) return err;
      SSL_set_connect_state(ssl_);
    }
    for (;;) {
      ERR_clear_error();
      const int n = SSL_do_handshake(ssl_);
      const int e = SSL_get_error(ssl_, n);
      std::lock_guard lock(writeMu_);
      if (Error err = flush()) return err;
      if (n == 1) return {};
      if (e != SSL_ERROR_WANT_READ) return Error(ErrorKind::kTls, handshakeText());
      if (Error err = feed()) {
        if (isEOF(err)) return Error(ErrorKind::kTls, "tls: handshake failed: EOF");
        return err;
      }
    }
  }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    std::lock_guard reading(readMu_);
    for (;;) {
      int n = 0, e = 0;
      bool pending = false;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        n = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), INT_MAX)));
        e = SSL_get_error(ssl_, n);
        pending = BIO_ctrl_pending(out_) > 0;
      }
      if (pending) {  // TLS 1.3 answers some records (a key update) by itself
        std::lock_guard lock(writeMu_);
        if (Error err = flush()) return {0, err};
      }
      if (n > 0) return {size_t(n), {}};
      if (e == SSL_ERROR_ZERO_RETURN) return {0, ErrEOF()};  // the peer's close_notify
      if (e != SSL_ERROR_WANT_READ) {
        return {0, Error(ErrorKind::kTls, "tls: " + lastSslError("read failed"))};
      }
      if (Error err = feed()) return {0, err};
    }
  }

  IoResult Write(std::span<const uint8_t> buf) override {
    std::lock_guard writing(writeMu_);
    size_t done = 0;
    while (done < buf.size()) {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      const int n =
          SSL_write(ssl_, buf.data() + done, int(std::min<size_t>(buf.size() - done, INT_MAX)));
      if (n <= 0) return {done, Error(ErrorKind::kTls, "tls: " + lastSslError("write failed"))};
      done += size_t(n);
    }
    if (Error err = flush()) return {0, err};
    return {done, {}};
  }

  void SetReadDeadline(Clock::time_point deadline) override { inner_->SetReadDeadline(deadline); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  // Sends the ciphertext OpenSSL has queued. The caller holds writeMu_.
  Error flush() {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lock(sslMu_);
      const size_t n = BIO_ctrl_pending(out_);
      if (n == 0) return {};
      bytes.resize(n);
      BIO_read(out_, bytes.data(), int(n));
    }
    return inner_->Write(bytes).err;
  }

  // Reads what the peer has sent (at least one byte) into OpenSSL's input.
  Error feed() {
    std::array<uint8_t, 16 * 1024> chunk{};
    IoResult r = inner_->Read(chunk);
    if (r.n > 0) {
      std::lock_guard lock(sslMu_);
      BIO_write(in_, chunk.data(), int(r.n));
      return {};
    }
    return r.err ? r.err : ErrEOF();
  }

  std::string handshakeText() {
    std::lock_guard lock(sslMu_);
    const long result = SSL_get_verify_result(ssl_);
    if (result != X509_V_OK) {
      return Format("tls: failed to verify certificate: %s", X509_verify_cert_error_string(result));
    }
    return "tls: handshake failed: " + lastSslError("the peer broke off");
  }

  std::unique_ptr<Conn> inner_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_ once set
  BIO* out_ = nullptr;  // owned by ssl_ once set
  std::mutex readMu_, writeMu_, sslMu_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, Error> ClientTls(std::unique_ptr<Conn> inner,
                                                  const std::string& host,
                                                  Conn::Clock::time_point deadline) {
  std::unique_ptr<boost::asio::ssl::context> ctx;
  if (Error err = detail::makeClientContext(ctx)) return {nullptr, err};
  auto conn = std::make_unique<TlsConn>(std::move(inner), std::move(ctx));
  if (deadline != Conn::Clock::time_point{}) conn->SetReadDeadline(deadline);
  if (Error err = conn->handshake(host)) return {nullptr, err};
  if (deadline != Conn::Clock::time_point{}) conn->SetReadDeadline({});
  return {std::move(conn), Error()};
}

std::pair<std::unique_ptr<Conn>, Error> ServerTls(std::unique_ptr<Conn> inner,
                                                  const std::string& certChainFile,
                                                  const std::string& keyFile) {
  namespace ssl = boost::asio::ssl;
  std::unique_ptr<ssl::context> ctx;
  boost::system::error_code ec;
  try {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return {nullptr, Errorf(ErrorKind::kTls, "tls: %s", e.what())};
  }
  ctx->use_certificate_chain_file(certChainFile, ec);
  if (!ec) ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return {nullptr, Errorf(ErrorKind::kTls, "tls: %s", ec.message())};
  auto conn = std::make_unique<TlsConn>(std::move(inner), std::move(ctx));
  if (Error err = conn->handshake("")) return {nullptr, err};
  return {std::move(conn), Error()};
}

std::pair<std::unique_ptr<Conn>, Error> DialTls(const std::string& host, const std::string& port,
                                                const DialOptions& options) {
  auto [tcp, err] = DialTcp(host, port, options);
  if (err) return {nullptr, err};
  auto [conn, terr] = ClientTls(std::move(tcp), host, options.deadline);
  if (!terr) ReportPhase(options.onPhase, Phase::kTls);
  return {std::move(conn), terr};
}

}  // namespace pacelens::net
