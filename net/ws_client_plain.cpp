// The WebSocket stream over plain TCP (ws).
#include "net/ws_conn_impl.h"

namespace pacelens::net::detail {

Error upgradePlain(std::unique_ptr<WsDialState> state, std::unique_ptr<WsConn>& conn) {
  auto c = std::make_unique<WsConnImpl<Waiting<boost::beast::tcp_stream>>>(std::move(state));
  if (Error err = c->upgrade()) return err;
  conn = std::move(c);
  return {};
}

}  // namespace pacelens::net::detail
