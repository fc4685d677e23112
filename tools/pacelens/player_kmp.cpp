// KMP as a Player: the session's connect bounded by the opening deadline; each read
// bounded by the player's limits on top of the session's own silence rule.
#include <memory>

#include "protocol/kmp/kmp.h"
#include "tools/pacelens/player.h"
#include "tools/pacelens/players.h"
#include "utils/log/log.h"

namespace pacelens {

namespace {

class KmpPlayer final : public Player {
 public:
  KmpPlayer(std::string url, const PlayOptions& options, PlayObserver* observer)
      : Player(options, observer), url_(std::move(url)) {}

  // Only a session that connected says goodbye; one that failed just stops.
  ~KmpPlayer() override { clearInterrupt(); }
  void Close() override {
    clearInterrupt();
    if (session_ && connected_) session_->Close();
  }

 protected:
  Error openUntil(PlayClock::time_point deadline) override {
    std::string prefix;
    if (Error err = kmp::DigestPrefixFromEnv(prefix)) return err;
    session_ =
        std::make_unique<kmp::Kmp>(NewBaseClient("kmp"), std::make_shared<kmp::DataQueue>(2048),
                                   std::make_shared<kmp::DoneSignal>(), 10);
    session_->digestPrefix = prefix;
    session_->connectDeadline = deadline;
    session_->onPhase = phaseHook();
    // While opening, an interrupt closes the connection (nothing to say goodbye to yet).
    session_->dial = [this](const std::string& host, const std::string& port,
                            PlayClock::time_point deadline, std::unique_ptr<kmp::Conn>& conn) {
      Error err = kmp::DialKcp(host, port, deadline, conn);
      if (!err) setInterrupt([c = conn.get()] { c->Close(); });
      return err;
    };
    if (Error err = session_->connect(url_, false)) return err;
    connected_ = true;
    // A deadline in the past wakes a blocked read; the player's own thread then closes
    // the session with its closing frame.
    setInterrupt([conn = session_->conn.get()] {
      conn->SetReadDeadline(PlayClock::time_point(PlayClock::duration(1)));
    });
    session_->bufReader->setWaitHook(waitHook());
    phaseHook()(Phase::kPlayStart);
    return {};
  }

  Error readUntil(PlayClock::time_point deadline, AVPacket& pkt) override {
    session_->conn->SetReadDeadline(deadline);
    // After the deadline is set: an Interrupt from now on moves it into the past.
    if (interrupted()) return Error(ErrorKind::kClosed, "play interrupted");
    return session_->ReadMessage(pkt);
  }

  void logOpenError(const Error& err) override { log::Error("kmp play error, %v", err); }
  void logReadError(const Error& err) override { log::Error("kmp ReadMessage error, %v", err); }

  const char* waitingFor(Phase phase) const override {
    if (phase == Phase::kHandshake || phase == Phase::kPlayStart) return "the KMP reply";
    return Player::waitingFor(phase);
  }
  bool reportsWaits() const override { return true; }

 private:
  std::string url_;
  std::unique_ptr<kmp::Kmp> session_;
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<Player> NewKmpPlayer(const PlayTarget& target, const PlayOptions& options,
                                     PlayObserver* observer) {
  return std::make_unique<KmpPlayer>(target.url, options, observer);
}

}  // namespace pacelens
