/*
 * Follows proxy settings from the environment to the choice made for one request.
 * ProxyFromEnvironment fills a ProxyConfig, ProxyFor picks a proxy from it by scheme, host and
 * port, and NoProxyMatches tells which hosts go direct. A direct connection is not an error:
 * ProxyFor succeeds and leaves use false. Matching and choosing get their input as arguments, so
 * only the last test changes the process environment.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace pacelens::net {
namespace {

TEST(NoProxy, Matching) {
  struct Case {
    const char* noProxy;
    const char* host;
    uint16_t port;
    bool match;
  } cases[] = {
      {"", "example.com", 80, false},
      {"*", "anything.test", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "www.example.com", 80, true},
      {"example.com", "notexample.com", 80, false},
      {".example.com", "www.example.com", 80, true},
      {".example.com", "example.com", 80, false},
      {"*.example.com", "a.b.example.com", 80, true},
      {" other.org , EXAMPLE.com ", "Example.COM", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"::1", "[::1]", 80, true},
      {"fd00::/8", "fd12::1", 80, true},
      {",,", "example.com", 80, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.match)
        << c.noProxy << " vs " << c.host << ":" << c.port;
  }
}

TEST(ProxyFor, ChoosesBySchemeAndParses) {
  // The fields are the proxy for http, the proxy for https and the exceptions, in that order; the
  // bool passed to ProxyFor picks between the first two.
  ProxyConfig cfg{"http://plain.proxy:3128", "user:p%40ss@secure.proxy:8443", "skip.me"};
  Proxy p;
  ASSERT_FALSE(ProxyFor(cfg, false, "example.com", 80, p));
  EXPECT_TRUE(p.use);
  EXPECT_EQ(p.host, "plain.proxy");
  EXPECT_EQ(p.port, 3128);
  EXPECT_EQ(p.authorization, "");

  // No scheme means http; user info becomes Basic credentials.
  ASSERT_FALSE(ProxyFor(cfg, true, "example.com", 443, p));
  EXPECT_TRUE(p.use);
  EXPECT_EQ(p.host, "secure.proxy");
  EXPECT_EQ(p.port, 8443);
  // The %40 is decoded before the Base64 step; encoding the escaped form would send a different
  // password.
  EXPECT_EQ(p.authorization, "Basic dXNlcjpwQHNz");  // user:p@ss

  ASSERT_FALSE(ProxyFor(cfg, false, "a.skip.me", 80, p));
  // p still holds the proxy from the call before, so ProxyFor has to reset use and not merely
  // leave p alone.
  EXPECT_FALSE(p.use);
  ASSERT_FALSE(ProxyFor(ProxyConfig{}, true, "example.com", 443, p));
  EXPECT_FALSE(p.use);

  // Default port 80; unsupported schemes are refused rather than ignored.
  ASSERT_FALSE(ProxyFor(ProxyConfig{"http://p", "", ""}, false, "h", 80, p));
  EXPECT_EQ(p.port, 80);
  EXPECT_EQ(ProxyFor(ProxyConfig{"socks5://p:1080", "", ""}, false, "h", 80, p).text(),
            "proxy: unsupported proxy scheme socks5");
}

TEST(ProxyFromEnvironment, UpperCaseFirstThenLowerCase) {
  // All six names are cleared first, because an HTTP_PROXY inherited from outside would win over
  // the http_proxy set below.
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  setenv("http_proxy", "lower:1", 1);
  setenv("HTTPS_PROXY", "upper:2", 1);
  setenv("https_proxy", "lower:2", 1);
  setenv("no_proxy", "x.test", 1);
  ProxyConfig cfg = ProxyFromEnvironment();
  // Only the lower-case name is set for http, so it is the fallback; for https both are set and
  // the upper-case one wins.
  EXPECT_EQ(cfg.httpProxy, "lower:1");
  EXPECT_EQ(cfg.httpsProxy, "upper:2");
  EXPECT_EQ(cfg.noProxy, "x.test");
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"}) unsetenv(name);
}

}  // namespace
}  // namespace pacelens::net
