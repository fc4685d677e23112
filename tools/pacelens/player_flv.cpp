// FLV over HTTP(S) and over WebSocket as a Player.
#include <memory>

#include "net/http_client.h"
#include "net/ws_client.h"
#include "protocol/flv/flv.h"
#include "tools/pacelens/player.h"
#include "tools/pacelens/players.h"
#include "utils/format.h"
#include "utils/log/log.h"

namespace pacelens {

namespace {

// Plays FLV over an HTTP response or a WebSocket, the choice fixed at construction from the
// transport's family. Opening fills either resp_ or ws_ and lends it to session_, which then
// parses the tags for each read. Play start is reported once the response or upgrade is in, before
// any FLV byte is read, so a stream that sends nothing fails in Next and not in Open. The
// interrupt hook follows the connection from the library's abort function to the open object.
class FlvPlayer final : public Player {
 public:
  FlvPlayer(const PlayTarget& target, const PlayOptions& options, PlayObserver* observer)
      : Player(options, observer),
        url_(target.url),
        http_(target.transport->family() == SchemeFamily::kHttp),
        secure_(target.transport->tls()),
        session_(flv::NewFlv(target.host, "", "", "", {})) {}

  // The hook holds a raw pointer to the connection, so it must be gone before resp_ and ws_ are
  // destroyed.
  ~FlvPlayer() override { clearInterrupt(); }
  void Close() override {
    clearInterrupt();
    if (resp_) resp_->Close();
    if (ws_) ws_->Close();
  }

 protected:
  Error openUntil(PlayClock::time_point deadline) override {
    if (http_) {
      net::HttpGetOptions get;
      get.deadline = deadline;
      get.onPhase = phaseHook();
      // A non-empty abort becomes the interrupt while the request can be aborted; an empty one
      // withdraws it.
      get.onAbortable = [this](std::function<void()> abort) {
        if (abort) {
          setInterrupt(std::move(abort));
        } else {
          clearInterrupt();
        }
      };
      if (Error err = net::HttpGet(url_, resp_, get)) return err;
      if (const int status = resp_->StatusCode(); status != 200) {
        return Error(ErrorKind::kHttpStatus,
                     Format("GET \"%s\": %d %s", url_, status, resp_->Reason()), status);
      }
      // session_ only borrows the body: resp_ keeps ownership and must stay in place while reads
      // go on.
      session_.Resp = &resp_->Body();
      setInterrupt([resp = resp_.get()] { resp->Interrupt(); });
      resp_->SetWaitHook(waitHook());
    } else {
      net::WsDialOptions dial;
      // The dial takes a span, not a time point: what is left is rounded up, so 0.4 ms becomes 1
      // ms and not 0.
      dial.handshakeTimeout =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - PlayClock::now());
      dial.onPhase = phaseHook();
      dial.onAbortable = [this](std::function<void()> abort) {
        if (abort) {
          setInterrupt(std::move(abort));
        } else {
          clearInterrupt();
        }
      };
      if (Error err = net::WsDial(url_, ws_, dial)) return err;
      session_.WsConn = ws_.get();
      setInterrupt([ws = ws_.get()] { ws->Interrupt(); });
      session_.IsWebsocket = true;
    }
    phaseHook()(Phase::kPlayStart);
    return {};
  }

  Error readUntil(PlayClock::time_point deadline, AVPacket& pkt) override {
    if (resp_) resp_->SetReadDeadline(deadline);
    if (ws_) ws_->SetReadDeadline(deadline);
    // The flag is set before the read, so the header is tried once even if it fails. It is read
    // under this call's deadline, which the first tag then shares.
    if (!headerRead_) {
      headerRead_ = true;
      // A bad header is no reason to stop: the tags are read all the same.
      (void)session_.ReadHeader();
    }
    return session_.ReadMessage(pkt);
  }

  void logOpenError(const Error& err) override {
    if (http_) {
      log::Error("http-flv play error, %v", err);
    } else {
      log::Error("websocket-flv play error, %v", err);
    }
  }
  void logReadError(const Error& err) override {
    log::Error("http/ws-flv ReadMessage error,%v", err);
  }

  const char* waitingFor(Phase phase) const override {
    if (phase == Phase::kHandshake || phase == Phase::kPlayStart) {
      return http_ ? "the response headers" : "the WebSocket upgrade";
    }
    return Player::waitingFor(phase);
  }
  bool usesPhase(Phase phase) const override { return phase != Phase::kTls || secure_; }
  // A WebSocket message is read whole by the library, which does not say what it holds
  // beyond it: every read counts as one that may wait.
  bool reportsWaits() const override { return http_; }

 private:
  std::string url_;
  bool http_;
  bool secure_;
  flv::Flv session_;
  std::unique_ptr<net::HttpResponse> resp_;
  std::unique_ptr<net::WsConn> ws_;
  bool headerRead_ = false;
};

}  // namespace

std::unique_ptr<Player> NewFlvPlayer(const PlayTarget& target, const PlayOptions& options,
                                     PlayObserver* observer) {
  return std::make_unique<FlvPlayer>(target, options, observer);
}

}  // namespace pacelens
