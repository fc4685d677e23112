/*
 * Sorts Boost error codes into the program's own error kinds. Exact codes are tested first and
 * whole categories last, and that order matters: a truncated TLS stream also belongs to the TLS
 * stream category, and would become kTls instead of kUnexpectedEOF if the category test ran first.
 */
#include "net/error_kind.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace pacelens::net::detail {

ErrorKind KindOf(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  // A code that holds no error still gets a kind, the same one as an unrecognised error.
  if (!ec) return ErrorKind::kOther;
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return ErrorKind::kEOF;
  if (ec == beast::http::error::partial_message || ec == asio::ssl::error::stream_truncated) {
    return ErrorKind::kUnexpectedEOF;
  }
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return ErrorKind::kTimeout;
  if (ec == asio::error::connection_refused) return ErrorKind::kRefused;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted) {
    return ErrorKind::kReset;
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return ErrorKind::kClosed;
  }
  // Failed name lookups and unreachable networks share one kind.
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data || ec == asio::error::no_recovery ||
      ec == asio::error::service_not_found || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::network_down) {
    return ErrorKind::kDial;
  }
  if (ec == beast::websocket::error::closed) return ErrorKind::kPeerClosed;
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return ErrorKind::kTls;
  }
  // The two codes here serve only to obtain their categories, so whatever HTTP or WebSocket error
  // was not matched above becomes kProtocol.
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category() ||
      ec.category() ==
          beast::websocket::make_error_code(beast::websocket::error::bad_http_version).category()) {
    return ErrorKind::kProtocol;
  }
  return ErrorKind::kOther;
}

Error ErrorOf(const boost::system::error_code& ec, std::string text) {
  // A given text replaces the library's message rather than being added to it; the kind comes from
  // ec either way.
  return Error(KindOf(ec), text.empty() ? ec.message() : std::move(text));
}

}  // namespace pacelens::net::detail
