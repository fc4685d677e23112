// Time in tests. A test's verdict must not depend on how fast the machine is: the suite
// runs on two cores next to other builds, under the sanitizers, and beside a CPU hog
// (scripts/stress-tests). So:
// - a test waits for the event itself (a line of output, a state, a future) and gives up
//   only after kHangGuard, which stops a hang and is never a bound on the behaviour;
// - a time figure it checks (a pace, a stall, a time-out) is compared with what the test
//   arranged, from the clock the code under test uses, and an upper bound adds kSlack to
//   the arranged time: a bound that catches the faults worth catching (a limit ignored,
//   a default of 10 or 30 s used in place of a short limit, a unit mistaken) and not a
//   slow machine;
// - where the code takes a clock (utils/clock.h), the test moves a ManualClock instead.
#pragma once

#include <chrono>

namespace pacelens::test {

// How long a test waits for an event it has caused before it calls it a hang.
inline constexpr std::chrono::seconds kHangGuard{30};

// What a busy machine may add to a time the test arranged: a process start under a
// sanitizer, threads waiting for a core behind a CPU hog. Well below the defaults of the
// limits the tests shorten (10 s and more), so a bound of "arranged + kSlack" still
// tells a short limit that works from one that is ignored.
inline constexpr std::chrono::seconds kSlack{5};

}  // namespace pacelens::test
