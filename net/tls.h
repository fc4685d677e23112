// TLS client set-up shared by the HTTP and WebSocket clients (private to net/).
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "utils/error.h"

namespace boost::asio::ssl {
class context;
}

namespace pacelens::net::detail {

// A client context: TLS 1.2 or later, peer verification against OpenSSL's default
// trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
Error makeClientContext(std::unique_ptr<boost::asio::ssl::context>& ctx);

// SNI (for names, not addresses) and verification of the peer's name or address.
Error prepareClient(SSL* ssl, const std::string& host);

// The text of a failed handshake, naming the verification failure where there is one.
std::string handshakeError(SSL* ssl, const boost::system::error_code& ec);

// True when host is an IPv4 or IPv6 address rather than a name.
bool isIpAddress(const std::string& host);

}  // namespace pacelens::net::detail
