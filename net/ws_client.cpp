#include "net/ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include "net/error_kind.h"
#include "net/proxy.h"
#include "net/run_until.h"
#include "net/ws_detail.h"
#include "utils/format.h"
#include "utils/utils.h"

namespace pacelens::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace detail {

void runAll(WsDialState& state) {
  // An abort that came before the stream in use now existed: its operations fail at once.
  if (state.aborted && state.closeNext) state.closeNext();
  state.ioc.restart();
  RunAll(state.ioc, state.fiberWait());
}

std::string dialErrorText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "websocket: opening handshake timed out";
  return ec.message();
}

Error dialError(const boost::system::error_code& ec) {
  return Error(KindOf(ec), dialErrorText(ec));
}

namespace {

const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "(normal)";
    case 1001:
      return "(going away)";
    case 1002:
      return "(protocol error)";
    case 1003:
      return "(unsupported data)";
    case 1005:
      return "(no status)";
    case 1006:
      return "(abnormal closure)";
    case 1007:
      return "(invalid payload data)";
    case 1008:
      return "(policy violation)";
    case 1009:
      return "(message too big)";
    case 1010:
      return "(mandatory extension missing)";
    case 1011:
      return "(internal server error)";
    case 1015:
      return "(TLS handshake error)";
    default:
      return "";
  }
}

}  // namespace

std::string readErrorText(const boost::system::error_code& ec, int closeCode,
                          const std::string& reason, size_t maxMessageSize) {
  namespace websocket = beast::websocket;
  if (ec == websocket::error::closed) {
    const int code = closeCode == 0 ? 1005 : closeCode;
    std::string text = Format("websocket: close %d", code);
    if (const char* name = closeCodeName(code); *name != '\0') text += Format(" %s", name);
    if (!reason.empty()) text += Format(": %s", reason);
    return text;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    return Format("websocket: close 1006 (abnormal closure): %s",
                  ec == asio::error::connection_reset ? ec.message() : "unexpected EOF");
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return Format("websocket: message larger than the limit of %d bytes", maxMessageSize);
  }
  return Format("websocket: %s", ec.message());
}

Error readError(const boost::system::error_code& ec, int closeCode, const std::string& reason,
                size_t maxMessageSize) {
  namespace websocket = beast::websocket;
  std::string text = readErrorText(ec, closeCode, reason, maxMessageSize);
  if (ec == websocket::error::closed) {
    return Error(ErrorKind::kPeerClosed, std::move(text), closeCode == 0 ? 1005 : closeCode);
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset) {
    return Error(ErrorKind::kReset, std::move(text));
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return Error(ErrorKind::kLimit, std::move(text));
  }
  return Error(KindOf(ec), std::move(text));
}

}  // namespace detail

namespace {

// Connects state.tcp to host:port, all bounded by state.deadline.
Error connectTcp(detail::WsDialState& state, const std::string& host, const std::string& port) {
  tcp::resolver resolver(state.ioc);
  boost::system::error_code result;
  tcp::resolver::results_type endpoints;
  asio::steady_timer timer(state.ioc, state.deadline);
  bool resolved = false;
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec && !resolved) resolver.cancel();
  });
  resolver.async_resolve(host, port, [&](boost::system::error_code ec, auto res) {
    resolved = true;
    timer.cancel();
    result = ec;
    endpoints = res;
  });
  detail::runAll(state);
  if (result == asio::error::operation_aborted) {
    return detail::dialError(beast::error::timeout);
  }
  if (result) {
    return Errorf(ErrorKind::kDial, "dial tcp %s:%s: lookup %s: %s", host, port, host,
                  result.message());
  }
  ReportPhase(state.onPhase, Phase::kResolve);
  state.tcp.emplace(state.ioc);
  state.closeNext = [&state] {
    boost::system::error_code ignored;
    if (state.tcp) state.tcp->socket().close(ignored);
  };
  state.socketFd = [&state] {
    return state.tcp && state.tcp->socket().is_open() ? int(state.tcp->socket().native_handle())
                                                      : -1;
  };
  state.tcp->expires_at(state.deadline);
  state.tcp->async_connect(
      endpoints, [&](boost::system::error_code ec, const tcp::endpoint&) { result = ec; });
  state.connecting = true;
  detail::runAll(state);
  state.connecting = false;
  if (result) {
    if (result == beast::error::timeout) return detail::dialError(result);
    const ErrorKind kind = detail::KindOf(result);
    return Errorf(kind == ErrorKind::kOther ? ErrorKind::kDial : kind, "dial tcp %s:%s: %s", host,
                  port, result.message());
  }
  boost::system::error_code ec;
  state.tcp->socket().set_option(tcp::no_delay(true), ec);
  ReportPhase(state.onPhase, Phase::kConnect);
  return {};
}

// Asks the proxy for a tunnel to authority (host:port).
Error openTunnel(detail::WsDialState& state, const std::string& authority,
                 const std::string& authorization) {
  http::request<http::empty_body> req(http::verb::connect, authority, 11);
  req.set(http::field::host, authority);
  if (!authorization.empty()) req.set(http::field::proxy_authorization, authorization);
  boost::system::error_code result;
  state.tcp->expires_at(state.deadline);
  http::async_write(*state.tcp, req, [&](boost::system::error_code ec, size_t) { result = ec; });
  detail::runAll(state);
  if (result) return Errorf("proxy: %s", detail::dialError(result));

  // The answer to CONNECT has no body; read exactly its header, nothing past it.
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  parser.header_limit(16 * 1024);
  beast::flat_buffer buffer(16 * 1024);
  http::async_read_header(*state.tcp, buffer, parser,
                          [&](boost::system::error_code ec, size_t) { result = ec; });
  detail::runAll(state);
  if (result) return Errorf("proxy: %s", detail::dialError(result));
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    return Errorf(ErrorKind::kHttpStatus, "proxy: CONNECT %s: %d %s", authority, res.result_int(),
                  std::string(res.reason()));
  }
  if (buffer.size() != 0)
    return Error(ErrorKind::kProtocol, "proxy: data after the CONNECT answer");
  return {};
}

}  // namespace

Error WsDial(const std::string& url, std::unique_ptr<WsConn>& conn, const WsDialOptions& options) {
  conn.reset();
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf(ErrorKind::kUrl, "parse \"%s\": %s", url, u.error().message());
  const std::string scheme = ToLowerAscii(u->scheme());
  if (scheme != "ws" && scheme != "wss") return Error(ErrorKind::kUrl, "malformed ws or wss URL");
  const bool secure = scheme == "wss";
  if (u->host_address().empty()) return Error(ErrorKind::kUrl, "websocket: no host in URL");
  const std::string host(u->host_address());
  const std::string port = u->has_port() ? std::string(u->port()) : (secure ? "443" : "80");
  const bool ipv6 = u->host_type() == boost::urls::host_type::ipv6;
  const std::string authority = (ipv6 ? "[" + host + "]" : host) + ":" + port;

  auto state = std::make_unique<detail::WsDialState>();
  state->host = host;
  state->hostHeader = std::string(u->encoded_host_and_port());
  state->target = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  state->deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
  state->maxMessageSize = options.maxMessageSize;
  state->onPhase = options.onPhase;
  state->onAbortable = options.onAbortable;
  if (state->onAbortable) state->onAbortable([p = state.get()] { p->abort(); });

  try {
    Proxy proxy;
    if (options.proxyFromEnvironment) {
      uint16_t portNumber = u->has_port() ? u->port_number() : (secure ? 443 : 80);
      if (Error err = ProxyFor(ProxyFromEnvironment(), secure, host, portNumber, proxy)) return err;
    }
    if (proxy.use) {
      if (Error err = connectTcp(*state, proxy.host, std::to_string(proxy.port))) {
        return Errorf("proxy: %s", err);
      }
      if (Error err = openTunnel(*state, authority, proxy.authorization)) return err;
    } else {
      if (Error err = connectTcp(*state, host, port)) return err;
    }
    return secure ? detail::upgradeTls(std::move(state), conn)
                  : detail::upgradePlain(std::move(state), conn);
  } catch (const std::exception& e) {
    return Errorf("websocket: %s", e.what());
  }
}

}  // namespace pacelens::net
