#include "tools/pacelens/load/load_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "tools/pacelens/analysis/json_lines.h"
#include "tools/pacelens/load/fd_limit.h"
#include "tools/pacelens/load/load_player.h"
#include "tools/pacelens/metrics/load_metrics.h"
#include "utils/log/log.h"
#include "utils/stop_signals.h"

namespace pacelens::load {

namespace {

constexpr int kUsageError = 2;
// As a watch runs its streams: one loop per kPlayersPerLoop players, at most one per
// core, each letting readiness gather for kGather so that one wake-up takes what many
// players were sent.
constexpr size_t kPlayersPerLoop = 250;
constexpr std::chrono::microseconds kGather{1000};
constexpr size_t kFiberStack = 1024 * 1024;
// How often, once all have started, the load looks whether every player has ended.
constexpr std::chrono::milliseconds kOverCheck{500};

using Clock = PlayClock;

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void writeAll(int fd, std::string text) {
  text += '\n';
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Waits for SIGINT or SIGTERM until `until`; the signal, or 0 at the time.
int waitSignal(const sigset_t& signals, Clock::time_point until) {
  const auto left = std::max(Clock::duration::zero(), until - Clock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec step{time_t(ns / 1000000000), long(ns % 1000000000)};
  const int received = sigtimedwait(&signals, nullptr, &step);
  return received == SIGINT || received == SIGTERM ? received : 0;
}

class Load {
 public:
  Load(const LoadArgs& args, std::string shown, std::string transport,
       metrics::LoadMetrics* metrics)
      : args_(args), shown_(std::move(shown)), transport_(std::move(transport)) {
    PlaySettings settings;
    settings.play = args.play;
    settings.analysis = args.analysis;
    settings.transportLines = false;  // a thousand players: the load writes its own lines
    for (int64_t i = 0; i < args.players; ++i) {
      const std::string url = PlayerUrl(args.url, size_t(i));
      players_.push_back(
          std::make_unique<LoadPlayer>(url, analysis::SanitizeUrl(url), settings, metrics));
    }
    const size_t loops = fiber::LoopsFor(players_.size(), kPlayersPerLoop);
    for (size_t i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<fiber::Loop>(kFiberStack, kGather));
    }
  }

  ~Load() {
    for (auto& p : players_) p->Stop();
    for (auto& p : players_) p->Join();
  }

  // Starts, reports and stops; the end as the summary names it.
  std::string Run(const sigset_t& signals) {
    start_ = Clock::now();
    Clock::time_point nextTick = start_ + args_.interval;
    Clock::time_point nextCheck = start_;
    std::string end;
    while (end.empty()) {
      const Clock::time_point now = Clock::now();
      // Every player due by now starts now: a late wake-up catches up.
      while (started_ < players_.size() && dueAt(started_) <= now) {
        players_[started_]->Start(*loops_[started_ % loops_.size()]);
        ++started_;
      }
      if (now >= nextTick) {
        tick(now);
        nextTick += args_.interval;
        if (nextTick < now) nextTick = now + args_.interval;  // a slow log: skip, do not burst
      }
      // Once every player has started, the load ends with the last of them.
      if (started_ == players_.size() && now >= nextCheck) {
        if (allOver()) {
          end = "players_ended";
          break;
        }
        nextCheck = now + kOverCheck;
      }
      Clock::time_point until = std::min(nextTick, nextCheck);
      if (started_ < players_.size()) until = std::min(until, dueAt(started_));
      if (args_.duration) {
        const Clock::time_point deadline = start_ + *args_.duration;
        if (now >= deadline) {
          end = "limit_reached";
          break;
        }
        until = std::min(until, deadline);
      }
      if (const int received = waitSignal(signals, until)) {
        log::Info("load: %s, stopping", received == SIGINT ? "interrupted" : "terminated");
        end = "stopped";
      }
    }
    for (auto& p : players_) p->Stop();
    for (auto& p : players_) p->Join();
    loops_.clear();
    durationMs_ = msSince(start_, Clock::now());
    reportFailures(records());
    return end;
  }

  std::vector<PlayerRecord> records() const {
    std::vector<PlayerRecord> out;
    out.reserve(started_);
    for (size_t i = 0; i < started_; ++i) out.push_back(players_[i]->record());
    return out;
  }
  double durationMs() const { return durationMs_; }

 private:
  // When player i is due to start: --ramp a second from the load's start.
  Clock::time_point dueAt(size_t i) const {
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(double(i) / args_.ramp));
  }

  bool allOver() const {
    for (size_t i = 0; i < started_; ++i) {
      const PlayerState s = players_[i]->record().state;
      if (s == PlayerState::kConnecting || s == PlayerState::kPlaying) return false;
    }
    return true;
  }

  // The first failure of each kind says why, once.
  void reportFailures(const std::vector<PlayerRecord>& all) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].state != PlayerState::kFailed || !reasonsSeen_.insert(all[i].reason).second) {
        continue;
      }
      const std::string error = players_[i]->error();
      log::Error("load: player %d failed (%s)%s%s", int64_t(i), all[i].reason,
                 error.empty() ? "" : ": ", error);
    }
  }

  void tick(Clock::time_point now) {
    const std::vector<PlayerRecord> all = records();
    reportFailures(all);
    const LiveFigures f = intervals_.take(all, msSince(start_, now));
    log::Info("%s", LiveLine(f));
    if (args_.json) writeAll(args_.out, LiveJson(f));
  }

  const LoadArgs& args_;
  const std::string shown_, transport_;
  std::vector<std::unique_ptr<LoadPlayer>> players_;
  std::vector<std::unique_ptr<fiber::Loop>> loops_;
  size_t started_ = 0;
  Clock::time_point start_;
  double durationMs_ = 0;
  Intervals intervals_;
  std::set<std::string> reasonsSeen_;
};

}  // namespace

int LoadMain(const LoadArgs& args) {
  if (args.players > kMaxPlayers) {
    log::Error("--load: at most %d players in one process, not %d", kMaxPlayers, args.players);
    return kUsageError;
  }
  for (const analysis::Check& c : args.failOn) {
    if (!analysis::LoadCheck(c)) {
      log::Error("--fail-on %s does not apply to --load: failures>N, ttff_p95>MS, stall_ratio>X do",
                 c.text);
      return kUsageError;
    }
  }
  // The first player's URL stands for all: "%d" only puts digits in.
  PlayTarget target;
  if (Error err = ParseTarget(PlayerUrl(args.url, 0), target)) {
    log::Error("url parse error, %s", err.text());
    return ExitStatus(EndReason::kCouldNotStart);
  }
  if (!target.transport) {
    log::Error("unsupported scheme \"%s\", the supported schemes are %s", target.scheme,
               kSupportedSchemes);
    return ExitStatus(EndReason::kCouldNotStart);
  }
  if (Error err = RaiseDescriptorLimit(DescriptorsFor(args.players))) {
    log::Error("load: %s", err.text());
    return ExitStatus(EndReason::kCouldNotStart);
  }
  const std::string shown = analysis::SanitizeUrl(args.url);
  const std::string transport(target.transportName());

  // Every thread started from here (the loops) inherits the blocked signals, so only this
  // thread takes them.
  const sigset_t signals = BlockStopSignals();
  std::optional<metrics::LoadMetrics> loadMetrics;
  if (args.metrics) loadMetrics.emplace(args.metrics->registry(), shown, transport);

  if (args.json) writeAll(args.out, StartJson(shown, transport, args.players));
  char ramp[32], every[32];
  std::snprintf(ramp, sizeof ramp, "%g", args.ramp);
  std::snprintf(every, sizeof every, "%g", double(args.interval.count()) / 1000);
  log::Info("load: %d players of %s, %s a second, a line every %s s", args.players, shown, ramp,
            every);

  Load load(args, shown, transport, loadMetrics ? &*loadMetrics : nullptr);
  const std::string end = load.Run(signals);
  const LoadSummary s = Summarize(load.records(), args.players);

  const std::vector<std::string> failed = FailedChecks(args.failOn, s);
  int status = 0;
  if (s.played == 0) {
    status = ExitStatus(EndReason::kCouldNotStart);
  } else if (!failed.empty()) {
    status = 4;
  }
  log::Info("load: %s, %d of %d players played, %d failed", EndText(end), s.played, s.total,
            s.failed);
  if (args.json) writeAll(args.out, SummaryJson(s, end, status, load.durationMs()));
  if (args.summary) {
    for (const std::string& line : SummaryLines(s, end, status, load.durationMs())) {
      log::Info("%s", line);
    }
  }
  for (const std::string& f : failed) log::Error("%s", f);
  return status;
}

}  // namespace pacelens::load
