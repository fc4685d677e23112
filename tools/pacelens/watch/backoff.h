// The wait before a watched stream is tried again: 1 s after the first failure, doubling
// up to 30 s, each wait spread by up to a fifth either way so that streams that failed
// together (a server restart) do not come back in lock step. A play that stayed up for
// a while starts the series again.
#pragma once

#include <chrono>
#include <functional>

namespace pacelens::watch {

struct BackoffSettings {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{30000};
  double jitter = 0.2;  // each wait is base * (1 - jitter .. 1 + jitter), at most max
  // A play up this long or longer resets the series.
  std::chrono::milliseconds resetAfter{30000};
};

class Backoff {
 public:
  // random gives numbers in [0, 1); tests pass their own.
  using Random = std::function<double()>;
  Backoff(BackoffSettings settings, Random random);

  // The wait before the next attempt, given how long the play that just ended was up
  // (zero when it never came up).
  std::chrono::milliseconds next(std::chrono::milliseconds upFor = {});
  // The base of the next wait, before the spread.
  std::chrono::milliseconds base() const { return base_; }

 private:
  BackoffSettings settings_;
  Random random_;
  std::chrono::milliseconds base_;
};

// Random numbers in [0, 1) from a generator seeded once per process.
Backoff::Random DefaultRandom();

}  // namespace pacelens::watch
