#include <memory>

#include "net/http_client.h"
#include "net/ws_client.h"
#include "protocol/flv/flv.h"
#include "tools/pacelens/play.h"
#include "tools/pacelens/report.h"
#include "utils/log/log.h"

namespace pacelens {

void playFlv(const std::string& url, const std::string& scheme, const std::string& host) {
  flv::Flv session = flv::NewFlv(host, "", "", "", {});
  // Declared before the reading starts so that they are closed on every way out.
  std::unique_ptr<net::HttpResponse> resp;
  std::unique_ptr<net::WsConn> ws;

  if (scheme.starts_with("http")) {
    if (Error err = net::HttpGet(url, resp)) {
      log::Error("http-flv play error, %v", err);
      return;
    }
    if (resp->StatusCode() != 200) return;
    session.Resp = &resp->Body();
  } else {
    if (Error err = net::WsDial(url, ws)) {
      log::Error("websocket-flv play error, %v", err);
      return;
    }
    session.WsConn = ws.get();
    session.IsWebsocket = true;
  }

  // A bad header is no reason to stop: the tags are read all the same.
  (void)session.ReadHeader();
  while (true) {
    AVPacket pkt;
    if (Error err = session.ReadMessage(pkt)) {
      log::Error("http/ws-flv ReadMessage error,%v", err);
      break;
    }
    logPrint("http/ws-flv", pkt);
  }
  if (resp) resp->Close();
  if (ws) ws->Close();
}

}  // namespace pacelens
