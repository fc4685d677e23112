/*
 * Works out retry waits: each next() spreads the current base, then doubles it for the call after.
 */
#include "tools/pacelens/watch/backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace pacelens::watch {

Backoff::Backoff(BackoffSettings settings, Random random)
    : settings_(settings), random_(std::move(random)), base_(settings.initial) {}

std::chrono::milliseconds Backoff::next(std::chrono::milliseconds upFor) {
  if (upFor >= settings_.resetAfter) base_ = settings_.initial;
  const double r = std::clamp(random_(), 0.0, 1.0);
  // With jitter 0.2, r = 0 gives 0.8 and r = 1 gives 1.2, so a base of 1000 ms waits 800 to 1200
  // ms.
  const double spread = 1 - settings_.jitter + 2 * settings_.jitter * r;
  const auto wait = std::chrono::milliseconds(std::llround(base_.count() * spread));
  base_ = std::min(base_ * 2, settings_.max);
  // A base of 30000 ms could spread to 36000, so the limit applies here too.
  return std::clamp(wait, std::chrono::milliseconds(1), settings_.max);
}

Backoff::Random DefaultRandom() {
  struct Shared {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  // Never deleted, so no destructor at exit can end it under a thread still drawing numbers.
  static auto* shared = new Shared();  // lives to the end of the process
  return [] {
    std::lock_guard<std::mutex> lock(shared->mu);
    return shared->dist(shared->gen);
  };
}

}  // namespace pacelens::watch
