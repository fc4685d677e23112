// RTMP (and rtmps) as a Player: the session's Connect bounded by the opening deadline,
// its read limit set from the player's limits before each read.
#include "protocol/rtmp/rtmp.h"
#include "tools/pacelens/player.h"
#include "tools/pacelens/players.h"
#include "utils/log/log.h"

namespace pacelens {

namespace {

class RtmpPlayer final : public Player {
 public:
  RtmpPlayer(const PlayTarget& target, const PlayOptions& options, PlayObserver* observer)
      : Player(options, observer),
        url_(target.url),
        secure_(target.transport->tls()),
        session_(rtmp::NewRtmp()) {}

  ~RtmpPlayer() override { clearInterrupt(); }
  void Close() override {
    clearInterrupt();
    if (session_->conn) session_->conn->Close();
  }

 protected:
  Error openUntil(PlayClock::time_point deadline) override {
    session_->connectDeadline = deadline;
    session_->onPhase = phaseHook();
    // From the dial on, through the handshake and the commands to playing: closing the
    // connection is safe from any thread and wakes a blocked read.
    session_->onConn = [this](const std::shared_ptr<net::Conn>& conn) {
      setInterrupt([conn] { conn->Close(); });
    };
    if (Error err = session_->Connect(url_, false)) return err;
    session_->bufReader->setWaitHook(waitHook());
    return {};
  }

  Error readUntil(PlayClock::time_point deadline, AVPacket& pkt) override {
    // The session's limit is a span for the whole next message, from the time Next began:
    // the deadline itself for the first, renewed after any control message.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - readBegan());
    session_->readTimeout = std::max(left, std::chrono::milliseconds(1));
    session_->readDeadline = readBegan() + session_->readTimeout;
    auto [msg, err] = session_->ReadMessage();
    pkt = std::move(msg);
    return err;
  }

  void logOpenError(const Error& err) override {
    log::Error("rtmp play %s error, %s\n", url_, err);
  }
  void logReadError(const Error& err) override { log::Error("rtmp ReadMessage error, %v", err); }

  const char* waitingFor(Phase phase) const override {
    if (phase == Phase::kHandshake) return "the RTMP handshake";
    if (phase == Phase::kPlayStart) return "NetStream.Play.Start";
    return Player::waitingFor(phase);
  }
  bool usesPhase(Phase phase) const override { return phase != Phase::kTls || secure_; }
  bool serverStopped() const override { return session_->PlayStopped; }
  bool reportsWaits() const override { return true; }

 private:
  std::string url_;
  bool secure_;
  std::unique_ptr<rtmp::Rtmp> session_;
};

}  // namespace

std::unique_ptr<Player> NewRtmpPlayer(const PlayTarget& target, const PlayOptions& options,
                                      PlayObserver* observer) {
  return std::make_unique<RtmpPlayer>(target, options, observer);
}

}  // namespace pacelens
