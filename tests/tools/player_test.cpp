/*
 * Checks how the end of a play is classified, named and turned into an exit status, and how Player
 * drives a transport. A fake transport reports a chosen list of phases and then times out, or
 * opens and delivers a chosen number of packets before failing with a chosen error. Player's Open
 * and Next call its overrides, forward phases to the observer and hand finished error texts to the
 * log hooks, where the fake collects them. The tests then compare those lines with the resulting
 * end reason.
 */
#include "tools/pacelens/player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pacelens {
namespace {

TEST(EndReason, FollowsTheFactsOfThePlay) {
  // Both closes have the same error kind, so the code alone separates a normal end (1000, status
  // 0) from a broken one (1001, status 3).
  const Error peerClosed1000(ErrorKind::kPeerClosed, "websocket: close 1000 (normal)", 1000);
  const Error peerClosed1001(ErrorKind::kPeerClosed, "websocket: close 1001 (going away)", 1001);
  const Error timeout(ErrorKind::kTimeout, "timed out after 2 s waiting for data");
  const Error reset(ErrorKind::kReset, "read tcp a->b: connection reset by peer");
  const Error brokenPipe(ErrorKind::kReset, "write tcp a->b: broken pipe");
  struct Case {
    const char* name;
    // Going by the rows, the first flag says play had started, the second that a limit was hit,
    // the third that the server had announced its stop; the error comes last. A timeout thus gives
    // three answers: could not start without the first flag, broke off with it, ended by server
    // with the third as well.
    EndFacts facts;
    EndReason want;
    // 0 for a server's end or a reached limit, 1 for a play that could not start, 3 for one that
    // broke off.
    int status;
  } cases[] = {
      {"EOF after play start", {true, false, false, ErrEOF()}, EndReason::kEndedByServer, 0},
      {"close 1000", {true, false, false, peerClosed1000}, EndReason::kEndedByServer, 0},
      {"close 1001", {true, false, false, peerClosed1001}, EndReason::kBrokeOff, 3},
      {"unexpected EOF", {true, false, false, ErrUnexpectedEOF()}, EndReason::kBrokeOff, 3},
      {"reset", {true, false, false, reset}, EndReason::kBrokeOff, 3},
      {"silence", {true, false, false, timeout}, EndReason::kBrokeOff, 3},
      {"protocol",
       {true, false, false, Error(ErrorKind::kProtocol, "bad")},
       EndReason::kBrokeOff,
       3},
      // After NetStream.Play.Stop or FCUnpublish/deleteStream whatever ends it is the
      // server's end: silence, a close, or our answer hitting the closed socket.
      {"stop then silence", {true, false, true, timeout}, EndReason::kEndedByServer, 0},
      {"stop then broken pipe", {true, false, true, brokenPipe}, EndReason::kEndedByServer, 0},
      {"duration", {true, true, false, Error()}, EndReason::kLimitReached, 0},
      {"EOF before play start", {false, false, false, ErrEOF()}, EndReason::kCouldNotStart, 1},
      {"timeout before play start", {false, false, false, timeout}, EndReason::kCouldNotStart, 1},
      {"HTTP 404",
       {false, false, false, Error(ErrorKind::kHttpStatus, "GET \"u\": 404 Not Found", 404)},
       EndReason::kCouldNotStart,
       1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyEnd(c.facts), c.want) << c.name;
    EXPECT_EQ(ExitStatus(ClassifyEnd(c.facts)), c.status) << c.name;
  }
  EXPECT_STREQ(EndReasonName(EndReason::kBrokeOff), "broke off");
}

// The names an end goes by in the output: the watch's reason and the metrics' reason
// label (alert rules match them), and the JSON summary's end.
TEST(EndReason, NamesInTheOutput) {
  struct Case {
    PlayEnd end;
    // For a broken or failed play the label names the error kind while the key names the reason: a
    // timeout during play is "timeout" here and "broke_off" in the key. A server's end is "ended"
    // whatever the key's longer wording.
    std::string label;
    std::string key;
  } cases[] = {
      {{EndReason::kEndedByServer, ErrorKind::kEOF}, "ended", "ended_by_server"},
      {{EndReason::kBrokeOff, ErrorKind::kTimeout}, "timeout", "broke_off"},
      {{EndReason::kBrokeOff, ErrorKind::kUnexpectedEOF}, "unexpected_eof", "broke_off"},
      {{EndReason::kBrokeOff, ErrorKind::kPeerClosed}, "peer_closed", "broke_off"},
      {{EndReason::kCouldNotStart, ErrorKind::kHttpStatus}, "http_status", "could_not_start"},
      {{EndReason::kLimitReached, ErrorKind::kOther}, "other", "limit_reached"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndLabel(c.end), c.label);
    EXPECT_STREQ(EndReasonKey(c.end.reason), c.key.c_str());
  }
}

// Keeps the phases in the order the player reports them; the times are ignored because they vary
// from run to run.
struct Recorder : PlayObserver {
  std::vector<Phase> phases;
  void onPhase(Phase phase, PlayClock::time_point) override { phases.push_back(phase); }
};

// A transport that gets through `reach` phases and then times out, or plays `packets`
// packets and then fails with `end`.
class FakePlayer final : public Player {
 public:
  FakePlayer(PlayOptions options, PlayObserver* observer, std::vector<Phase> reach, bool tls,
             int packets, Error end)
      : Player(options, observer),
        reach_(std::move(reach)),
        tls_(tls),
        packets_(packets),
        end_(std::move(end)) {}
  void Close() override {}
  // What the log hooks received, prefixed with the hook's name, so a test can see both the wording
  // and how often a line was written.
  std::vector<std::string> lines;

 protected:
  Error openUntil(PlayClock::time_point) override {
    for (Phase p : reach_) phaseHook()(p);
    // The empty check has to come first, since back() on an empty vector is undefined.
    if (reach_.empty() || reach_.back() != Phase::kPlayStart) {
      // This raw text should not reach the log: the expected lines have it replaced by the limit
      // and the phase being waited for.
      return Error(ErrorKind::kTimeout, "read tcp a->b: i/o timeout");
    }
    return {};
  }
  Error readUntil(PlayClock::time_point, AVPacket& pkt) override {
    // The post-decrement gives exactly packets_ successes: 3 succeeds at 3, 2 and 1, then fails at
    // 0. Further calls keep returning end_. The packet is left untouched, as the tests look at the
    // count alone.
    if (packets_-- > 0) return {};
    return end_;
  }
  void logOpenError(const Error& err) override { lines.push_back("open: " + err.text()); }
  void logReadError(const Error& err) override { lines.push_back("read: " + err.text()); }
  const char* waitingFor(Phase phase) const override {
    // Renames one phase to show that a transport's own wording gets into the message; the others
    // fall back to the base class.
    return phase == Phase::kHandshake ? "the fake handshake" : Player::waitingFor(phase);
  }
  // Decides which phase counts as next after the connection: without TLS the TLS phase is skipped
  // and the wait is for the handshake.
  bool usesPhase(Phase phase) const override { return phase != Phase::kTls || tls_; }

 private:
  std::vector<Phase> reach_;
  bool tls_;
  int packets_;
  Error end_;
};

TEST(Player, AnExpiredOpeningNamesWhatItWaitedForAndTheLimit) {
  using P = Phase;
  struct Case {
    // The phase blamed is the first used one after the last reached: nothing reached means the
    // name lookup, resolve means the connection, and resolve plus connect means either handshake,
    // depending on tls.
    std::vector<Phase> reach;
    bool tls;
    // Printed in seconds with no trailing zeros: 1500 ms reads "1.5 s", 250 ms "0.25 s" and 30
    // seconds "30 s".
    std::chrono::milliseconds timeout;
    std::string line;
  } cases[] = {
      {{},
       false,
       std::chrono::seconds(30),
       "open: timed out after 30 s waiting for the name lookup"},
      {{P::kResolve},
       false,
       std::chrono::seconds(2),
       "open: timed out after 2 s waiting for the connection"},
      {{P::kResolve, P::kConnect},
       false,
       std::chrono::milliseconds(1500),
       "open: timed out after 1.5 s waiting for the fake handshake"},
      {{P::kResolve, P::kConnect},
       true,
       std::chrono::milliseconds(250),
       "open: timed out after 0.25 s waiting for the TLS handshake"},
      {{P::kResolve, P::kConnect, P::kHandshake},
       false,
       std::chrono::seconds(2),
       "open: timed out after 2 s waiting for play start"},
  };
  for (const Case& c : cases) {
    Recorder seen;
    // The packet count and the EOF play no part, because these openings fail before a read.
    FakePlayer player({.timeout = c.timeout}, &seen, c.reach, c.tls, 0, ErrEOF());
    Error err = player.Open();
    EXPECT_TRUE(err.is(ErrorKind::kTimeout));
    EXPECT_EQ(player.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(seen.phases, c.reach);
    EXPECT_EQ(player.endReason(), EndReason::kCouldNotStart);
  }
}

TEST(Player, PlaysUntilTheEndAndNamesIt) {
  // Ends with kPlayStart, which is what makes the fake's opening succeed; kTls is left out to
  // match tls being false.
  const std::vector<Phase> all{Phase::kResolve, Phase::kConnect, Phase::kHandshake,
                               Phase::kPlayStart};
  struct Case {
    Error end;
    // A timeout is reworded with the 2 s limit and what was awaited, while other errors keep their
    // own text.
    std::string line;
    EndReason reason;
  } cases[] = {
      {ErrEOF(), "read: EOF", EndReason::kEndedByServer},
      {Error(ErrorKind::kTimeout, "i/o timeout"), "read: timed out after 2 s waiting for data",
       EndReason::kBrokeOff},
      {Error(ErrorKind::kReset, "connection reset by peer"), "read: connection reset by peer",
       EndReason::kBrokeOff},
  };
  for (const Case& c : cases) {
    FakePlayer player({.timeout = std::chrono::seconds(2)}, nullptr, all, false, 3, c.end);
    ASSERT_FALSE(player.Open());
    TimedPacket p;
    // The bound of 10 turns a player that does not end into a failed comparison instead of a hang.
    int played = 0;
    while (!player.Next(p) && played < 10) ++played;
    EXPECT_EQ(played, 3);
    EXPECT_EQ(player.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(player.endReason(), c.reason);
    // Once ended it stays ended, without another line.
    EXPECT_TRUE(player.Next(p));
    // The fake would hand out its error again on another read, so a second line here would mean
    // the end was reported twice.
    EXPECT_EQ(player.lines.size(), 1u);
  }
}

}  // namespace
}  // namespace pacelens
