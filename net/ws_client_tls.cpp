// The WebSocket stream over TLS (wss).
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/tls.h"
#include "net/ws_conn_impl.h"

namespace pacelens::net::detail {

namespace {

using TlsStream = boost::beast::ssl_stream<Waiting<boost::beast::tcp_stream>>;

// The TLS context must outlive the stream that uses it: it is the first member.
struct TlsHolder {
  std::unique_ptr<boost::asio::ssl::context> ctx;
};

// TlsHolder precedes WsConnImpl in the base list, so the context is built before the stream and
// destroyed after it, outliving even the queued operations that the stream's destructor still
// runs.
class TlsConn : private TlsHolder, public WsConnImpl<TlsStream> {
 public:
  TlsConn(std::unique_ptr<boost::asio::ssl::context> ctx, std::unique_ptr<WsDialState> state)
      : TlsHolder{std::move(ctx)}, WsConnImpl<TlsStream>(std::move(state), *this->ctx) {}

  Error handshake() {
    SSL* ssl = ws().next_layer().native_handle();
    // Settings on ssl must be in place before the handshake sends its first message.
    if (Error err = prepareClient(ssl, state().host)) return err;
    boost::system::error_code result;
    boost::beast::get_lowest_layer(ws()).expires_at(state().deadline);
    ws().next_layer().async_handshake(boost::asio::ssl::stream_base::client,
                                      [&](boost::system::error_code ec) { result = ec; });
    runAll(state());
    // A timeout goes through dialError, as a failure in upgrade does; other failures become kTls,
    // with text drawn from ssl as well as the error code.
    if (result == boost::beast::error::timeout) return dialError(result);
    if (result) return Error(ErrorKind::kTls, handshakeError(ssl, result));
    ReportPhase(state().onPhase, Phase::kTls);
    return upgrade();
  }
};

}  // namespace

Error upgradeTls(std::unique_ptr<WsDialState> state, std::unique_ptr<WsConn>& conn) {
  std::unique_ptr<boost::asio::ssl::context> ctx;
  if (Error err = makeClientContext(ctx)) return err;
  auto c = std::make_unique<TlsConn>(std::move(ctx), std::move(state));
  if (Error err = c->handshake()) return err;
  // conn is set only after both handshakes succeed; on an earlier return, c's destructor closes
  // the socket.
  conn = std::move(c);
  return {};
}

}  // namespace pacelens::net::detail
