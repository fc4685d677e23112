// The probe publisher's pacing: how late (or early) each tag goes out against its due
// time (the start of publishing plus its dts), publishing the generated stream into the
// bundled relay for a while, as a fiber of a loop. Not a pass/fail test: run it on a quiet
// machine for the figure, next to a CPU hog for what load does to it.
//
//   bench_probe_pacing [SECONDS] [sleep]     (default 20 s)
//
// With "sleep" it publishes nothing: a fiber only wakes at the same due times, through the
// loop's timer as the publisher's waits do, which is the loop's (and the machine's) part
// of the figure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/pacelens-source/relay.h"
#include "tools/pacelens-source/stream.h"
#include "tools/pacelens/probe/publisher.h"
#include "utils/fiber.h"

int main(int argc, char** argv) {
  using namespace pacelens;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const auto duration = std::chrono::milliseconds(int64_t(seconds * 1000));
  if (argc > 2 && std::strcmp(argv[2], "sleep") == 0) {
    probe::SendLag lag;
    {
      fiber::Loop loop;
      loop.Spawn([&] {
        const auto start = std::chrono::steady_clock::now();
        source::Stream::Cursor cursor(source::Stream::Generated(seconds));
        for (flv::Tag tag; cursor.next(tag);) {
          const auto due = start + std::chrono::milliseconds(tag.timestamp);
          fiber::SleepFor(due - std::chrono::microseconds(500) - std::chrono::steady_clock::now());
          lag.record(std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - due)
                         .count());
        }
      });
    }
    std::printf("sleep only, %llu wake-ups: p50 %lld us, p99 %lld us, max %lld us, min %lld us\n",
                (unsigned long long)lag.count(), (long long)lag.quantile(0.5),
                (long long)lag.quantile(0.99), (long long)lag.max(), (long long)lag.min());
    return 0;
  }
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  if (err) {
    std::fprintf(stderr, "relay: %s\n", err.text().c_str());
    return 1;
  }
  probe::Publisher publisher(
      {.url = relay->rtmpUrl(), .duration = std::chrono::milliseconds(int64_t(seconds * 1000))});
  probe::PublishResult result;
  {
    fiber::Loop loop;
    loop.Spawn([&] { result = publisher.Run(); });
  }
  relay->Stop();
  if (result.reason != EndReason::kLimitReached) {
    std::fprintf(stderr, "publish: %s\n", result.err.text().c_str());
    return 1;
  }
  const probe::SendLag& lag = publisher.stats().lag;
  std::printf(
      "%llu tags in %.0f s; send time minus due: p50 %lld us, p99 %lld us, max %lld us, "
      "mean %.0f us, min %lld us\n",
      (unsigned long long)lag.count(), seconds, (long long)lag.quantile(0.5),
      (long long)lag.quantile(0.99), (long long)lag.max(), lag.mean(), (long long)lag.min());
  return 0;
}
