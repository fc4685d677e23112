// TLS over a connected byte stream (rtmps): the client side, with the same verification
// as the https and wss clients: TLS 1.2 or later, the peer's certificate checked
// against OpenSSL's default trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR)
// and against the host name or address, SNI for names. OpenSSL runs over memory
// buffers, so one thread may read while another writes, and the read deadline is the
// inner connection's.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "net/tcp_conn.h"

namespace pacelens::net {

// Runs the client handshake over inner (already connected to host) and gives the
// encrypted connection. A failed verification reads "tls: failed to verify
// certificate: REASON". With a deadline, the handshake's reads end there (the
// connection's own read deadline is cleared afterwards).
std::pair<std::unique_ptr<Conn>, Error> ClientTls(std::unique_ptr<Conn> inner,
                                                  const std::string& host,
                                                  Conn::Clock::time_point deadline = {});

// DialTcp, then ClientTls: options.deadline bounds the TLS handshake too, and
// options.onPhase hears Phase::kTls once it is done.
std::pair<std::unique_ptr<Conn>, Error> DialTls(const std::string& host, const std::string& port,
                                                const DialOptions& options = {});

// The server side over an accepted connection, with a PEM certificate chain and key
// (the loopback servers of the tests).
std::pair<std::unique_ptr<Conn>, Error> ServerTls(std::unique_ptr<Conn> inner,
                                                  const std::string& certChainFile,
                                                  const std::string& keyFile);

}  // namespace pacelens::net
