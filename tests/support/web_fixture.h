// What the tests of the web transports need beside the loopback servers: a throwaway
// certificate authority, a temporary directory, and an HTTP CONNECT proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loopback/web_server.h"

namespace pacelens::test {

// A CA and a server certificate (for "localhost" and 127.0.0.1 unless told otherwise),
// made with the openssl tool in dir. Clients trust the CA through SSL_CERT_FILE.
loopback::TlsFiles MakeTestCertificates(
    const std::string& dir, const std::string& subjectAltName = "DNS:localhost,IP:127.0.0.1");

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An HTTP proxy that only tunnels CONNECT requests.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  uint16_t port() const;
  // The authorities (host:port) asked for, in order.
  std::vector<std::string> authorities() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pacelens::test
