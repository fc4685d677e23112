// One player of a load: a fiber that plays its URL once through the play core, with the
// full analysis and no per-message output, and keeps its record for the load's lines and
// summary. It is not retried: its end is its record's state.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/pacelens/load/load_summary.h"
#include "tools/pacelens/metrics/load_metrics.h"
#include "tools/pacelens/play/play_session.h"
#include "utils/fiber.h"

namespace pacelens::load {

// The URL of player index: every "%d" of url becomes the index (from 0), so that the
// players of a load can spread over many streams.
std::string PlayerUrl(std::string_view url, size_t index);

class LoadPlayer : public PlaySink {
 public:
  // shown: url as it may be shown (for its error line). metrics may be null.
  LoadPlayer(std::string url, std::string shown, const PlaySettings& settings,
             metrics::LoadMetrics* metrics);
  ~LoadPlayer() override;
  LoadPlayer(const LoadPlayer&) = delete;
  LoadPlayer& operator=(const LoadPlayer&) = delete;

  // Plays on a fiber of loop, which outlives the fiber (Join).
  void Start(fiber::Loop& loop);
  // Ends the play (the one under way, or the one about to start) as the load's stop: its
  // state stays what it was. Any thread.
  void Stop();
  // Waits for the fiber, after Start.
  void Join();

  // The record so far (any thread).
  PlayerRecord record() const;
  // The error that failed the play, fit to be shown; empty for none (any thread).
  std::string error() const;

  // The play's events (its fiber).
  void packet(const analysis::PacketEvent& e) override;
  void stall(const analysis::StallEvent& e) override;

 private:
  void run();
  void setState(PlayerState state);  // under mu_

  const std::string url_;
  const std::string shown_;
  const PlaySettings settings_;
  metrics::LoadMetrics* const metrics_;
  bool keyframed_ = false;  // the fiber's

  mutable std::mutex mu_;  // never held across a wait
  PlayerRecord record_;
  std::string error_;
  bool stopping_ = false;
  PlaySession* play_ = nullptr;
  fiber::Handle fiber_;
};

}  // namespace pacelens::load
