/*
 * Sets up OpenSSL for client connections so that the peer must prove its identity.
 * makeClientContext gives a context that demands a verified certificate; prepareClient then tells
 * one SSL object which name or address that certificate must carry, so it has to run before the
 * handshake. After a failed handshake, handshakeError turns the outcome into text.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "utils/format.h"

namespace pacelens::net::detail {

// inet_pton gives 1 only for a complete address, and 16 bytes hold either family. A bracketed
// "[::1]" counts as a name here.
bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error makeClientContext(std::unique_ptr<boost::asio::ssl::context>& ctx) {
  namespace ssl = boost::asio::ssl;
  boost::system::error_code ec;
  try {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Errorf(ErrorKind::kTls, "tls: %s", e.what());
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_default_verify_paths(ec);
  if (ec) return Errorf(ErrorKind::kTls, "tls: loading the trust store: %s", ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Errorf(ErrorKind::kTls, "tls: %s", ec.message());
  return {};
}

Error prepareClient(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // SNI carries DNS names only, so an address returns before that step.
  if (isIpAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Errorf(ErrorKind::kTls, "tls: cannot verify address %s", host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Errorf(ErrorKind::kTls, "tls: cannot set server name %s", host);
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return Errorf(ErrorKind::kTls, "tls: cannot verify name %s", host);
  }
  return {};
}

std::string handshakeError(SSL* ssl, const boost::system::error_code& ec) {
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) {
    return Format("tls: failed to verify certificate: %s", X509_verify_cert_error_string(result));
  }
  return Format("tls: handshake failed: %s", ec.message());
}

}  // namespace pacelens::net::detail
