#include "tools/pacelens/probe/probe_run.h"

#include <algorithm>
#include <mutex>

namespace pacelens::probe {

ProbeRun::ProbeRun(ProbeArgs args) : args_(std::move(args)), publisher_(args_.publish) {
  for (size_t i = 0; i < args_.playUrls.size(); ++i) {
    plays_.push_back(std::make_unique<PlaySession>(
        args_.playUrls[i], args_.play,
        args_.sinksFor ? args_.sinksFor(i) : std::vector<PlaySink*>{}));
  }
}

void ProbeRun::Stop() {
  publisher_.Stop();
  std::lock_guard lock(mu_);
  for (auto& play : plays_) play->End();
}

ProbeResult ProbeRun::Run() {
  ProbeResult result;
  result.plays.resize(plays_.size());
  {
    fiber::Loop loop;
    loop.Spawn([&] {
      result.publish = publisher_.Run([&] {
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < plays_.size(); ++i) {
          loop.Spawn([&, i] { result.plays[i] = plays_[i]->Run(); });
        }
        if (args_.onInterval && args_.interval.count() > 0) loop.Spawn([&] { tick(); });
      });
      // The publisher has ended: so do the plays.
      ended_ = true;
      std::lock_guard lock(mu_);
      for (auto& play : plays_) play->End();
    });
  }
  result.publishStats = publisher_.stats();
  result.exitStatus = ExitStatus(result.publish.reason);
  return result;
}

void ProbeRun::tick() {
  // Short sleeps, so that the run's end is seen soon; each due time from the start, so
  // that the lines do not drift.
  constexpr auto kStep = std::chrono::milliseconds(50);
  auto due = std::chrono::steady_clock::now() + args_.interval;
  while (!ended_) {
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
      fiber::SleepFor(std::min<std::chrono::steady_clock::duration>(kStep, due - now));
      continue;
    }
    args_.onInterval();
    due += args_.interval;
  }
}

}  // namespace pacelens::probe
