// Proxy choice from the environment as Go's and curl's clients make it: HTTP_PROXY for
// plain requests, HTTPS_PROXY for TLS ones (upper-case names first, then lower-case),
// NO_PROXY exceptions. Only plain-HTTP proxies (CONNECT tunnels) are supported.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace pacelens::net {

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

ProxyConfig ProxyFromEnvironment();

struct Proxy {
  bool use = false;
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL carries user info
};

// The proxy for a connection to host:port (secure: wss or https). An unusable proxy
// setting is an error rather than a silent direct connection.
Error ProxyFor(const ProxyConfig& config, bool secure, const std::string& host, uint16_t port,
               Proxy& proxy);

// True when NO_PROXY exempts host:port.
bool NoProxyMatches(const std::string& noProxy, const std::string& host, uint16_t port);

}  // namespace pacelens::net
