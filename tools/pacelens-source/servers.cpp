/*
 * Brings up the RTMP, HTTP, WebSocket and KMP servers in that order, each taking its own handler
 * out of the bundle, and takes them down with KMP first. A failed start returns at once and leaves
 * the servers made so far in their members, where stop() skips those still null. The ports and
 * URLs read the pointers unchecked, so they need a start that succeeded and no stop() since.
 */
#include "tools/pacelens-source/servers.h"

#include <boost/system/system_error.hpp>

#include "utils/format.h"

namespace pacelens::source {

namespace {

constexpr char kPath[] = "live/stream";

}  // namespace

Error Servers::start(const Ports& want, Handlers handlers) {
  auto [r, err] = loopback::RtmpServer::Start(std::move(handlers.rtmp), want.rtmp);
  if (err) return Errorf("rtmp port %d: %s", want.rtmp, err);
  rtmp = std::move(r);
  // The web servers report a failed listen by throwing, so it is turned into an Error here; the
  // other two return theirs.
  try {
    http = std::make_unique<loopback::HttpServer>(std::move(handlers.http), nullptr, want.http);
  } catch (const boost::system::system_error& e) {
    return Errorf("http port %d: %s", want.http, e.code().message());
  }
  try {
    ws = std::make_unique<loopback::WsServer>(std::move(handlers.ws), nullptr, want.ws);
  } catch (const boost::system::system_error& e) {
    return Errorf("ws port %d: %s", want.ws, e.code().message());
  }
  // The programs serve for as long as they run: no record of each player stays behind.
  handlers.kmp.keepRecords = false;
  kmp = std::make_unique<loopback::KmpServer>(std::move(handlers.kmp));
  if (Error kerr = kmp->Start("127.0.0.1", std::to_string(want.kmp))) {
    return Errorf("kmp port %d: %s", want.kmp, kerr);
  }
  return {};
}

void Servers::stop() {
  if (kmp) kmp->Stop();
  ws.reset();
  http.reset();
  rtmp.reset();
}

Ports Servers::ports() const { return {rtmp->port(), http->port(), ws->port(), kmp->port()}; }

std::string Servers::rtmpUrl() const {
  return Format("rtmp://127.0.0.1:%d/%s", rtmp->port(), kPath);
}
std::string Servers::httpUrl() const {
  return Format("http://127.0.0.1:%d/%s.flv", http->port(), kPath);
}
std::string Servers::wsUrl() const { return Format("ws://127.0.0.1:%d/%s.flv", ws->port(), kPath); }
std::string Servers::kmpUrl() const { return Format("kmp://127.0.0.1:%d/%s", kmp->port(), kPath); }

}  // namespace pacelens::source
