#include "net/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <climits>
#include <vector>

#include "net/tls.h"
#include "utils/fiber.h"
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
// One reader at a time (the connection's owner); writes may come from other threads. mu_
// guards the SSL object and the ciphertext waiting to be sent, and is never held during
// I/O, so a fiber never parks holding it: whoever finds no send under way sends what is
// waiting, its own and what others queued meanwhile, in the order OpenSSL made it.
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
      int n, e;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        n = SSL_do_handshake(ssl_);
        e = SSL_get_error(ssl_, n);
        takeOutput();
      }
      if (Error err = sendWaiting()) return err;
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
    for (;;) {
      int n = 0, e = 0;
      bool pending = false;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        n = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), INT_MAX)));
        e = SSL_get_error(ssl_, n);
        pending = takeOutput();
      }
      if (pending) {  // TLS 1.3 answers some records (a key update) by itself
        if (Error err = sendWaiting()) return {0, err};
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
    size_t done = 0;
    {
      std::lock_guard lock(mu_);
      while (done < buf.size()) {
        ERR_clear_error();
        const int n =
            SSL_write(ssl_, buf.data() + done, int(std::min<size_t>(buf.size() - done, INT_MAX)));
        if (n <= 0) break;
        done += size_t(n);
      }
      takeOutput();
      if (done < buf.size()) {
        return {done, Error(ErrorKind::kTls, "tls: " + lastSslError("write failed"))};
      }
    }
    if (Error err = sendWaiting()) return {0, err};
    return {done, {}};
  }

  void SetReadDeadline(Clock::time_point deadline) override { inner_->SetReadDeadline(deadline); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool PeerGone() const override { return inner_->PeerGone(); }

 private:
  // Moves what OpenSSL made into waiting_; true when there is something to send. Under
  // mu_.
  bool takeOutput() {
    const size_t n = BIO_ctrl_pending(out_);
    if (n > 0) {
      const size_t at = waiting_.size();
      waiting_.resize(at + n);
      BIO_read(out_, waiting_.data() + at, int(n));
    }
    return !waiting_.empty();
  }

  // Sends what waits, unless another caller is sending already (it then sends this
  // caller's bytes too, after its own). A failed send fails every later one.
  Error sendWaiting() {
    {
      std::lock_guard lock(mu_);
      if (sendErr_) return sendErr_;
      if (sending_ || waiting_.empty()) return {};
      sending_ = true;
    }
    std::vector<uint8_t> bytes;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          sending_ = false;
          return {};
        }
        bytes.swap(waiting_);
        waiting_.clear();
      }
      if (Error err = inner_->Write(bytes).err) {
        std::lock_guard lock(mu_);
        sendErr_ = err;
        sending_ = false;
        return err;
      }
      bytes.clear();
    }
  }

  // Reads what the peer has sent (at least one byte) into OpenSSL's input.
  Error feed() {
    std::array<uint8_t, 16 * 1024> chunk{};
    IoResult r = inner_->Read(chunk);
    if (r.n > 0) {
      std::lock_guard lock(mu_);
      BIO_write(in_, chunk.data(), int(r.n));
      return {};
    }
    return r.err ? r.err : ErrEOF();
  }

  std::string handshakeText() {
    std::lock_guard lock(mu_);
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
  fiber::Mutex mu_;
  std::vector<uint8_t> waiting_;  // ciphertext not yet sent, under mu_
  bool sending_ = false;          // a caller is sending waiting_'s bytes, under mu_
  Error sendErr_;                 // under mu_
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
