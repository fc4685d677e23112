/*
 * Runs a comparison of several streams against the first one, from setup to exit status.
 * CompareMain makes one PairOutput per compared stream, builds the CompareRun that reports to
 * them, attaches the JSON and metrics sinks to the plays, and then waits in RunUntilStopped for
 * the run's end or a stop signal. Only after that are the checks evaluated, the plays finished
 * with one common exit status, and the tables and failed checks logged. Stream 0 is the reference,
 * and the output of stream i is outputs[i - 1] throughout.
 */
#include "tools/pacelens/compare/compare_main.h"

#include <signal.h>

#include <memory>

#include "tools/pacelens/analysis/run.h"
#include "tools/pacelens/compare/compare_out.h"
#include "tools/pacelens/compare/compare_run.h"
#include "tools/pacelens/play/sinks.h"
#include "utils/log/log.h"
#include "utils/stop_signals.h"

namespace pacelens::compare {

namespace {

constexpr int kFailedCheck = 4;

// The play's own checks (stall, lag, ...) and the comparison's (delay, missing) of
// stream i, each line naming the stream: "fail-on missing>0: URL: 3 frames missing".
void failedChecks(const CompareMainArgs& a, const CompareRun& run, const PlayResult& play, size_t i,
                  std::vector<std::string>& failed) {
  std::vector<analysis::Check> playChecks, compareChecks;
  for (const analysis::Check& c : a.failOn) {
    (analysis::CompareCheck(c) ? compareChecks : playChecks).push_back(c);
  }
  const std::string shown = analysis::SanitizeUrl(run.url(i));
  for (std::string line : analysis::FailedChecks(playChecks, play.summary)) {
    // Puts the URL after the first ": ", that is, after the check's own text. Every line from
    // FailedChecks has to hold that separator: without it find returns npos, and adding 2 wraps
    // around to position 1.
    line.insert(line.find(": ") + 2, shown + ": ");
    failed.push_back(std::move(line));
  }
  // The reference is not compared with itself, so there is no pair to ask for stream 0.
  if (i == 0) return;
  for (std::string& line : FailedCompareChecks(compareChecks, shown, run.pair(i).figures())) {
    failed.push_back(std::move(line));
  }
}

int exitStatus(const CompareMainArgs& a, const CompareRun& run, const CompareResult& r,
               std::vector<std::string>& failed) {
  int status = 0;
  for (size_t i = 0; i < r.plays.size(); ++i) {
    // The first non-zero status in stream order wins: 0, 3, 1 gives 3. The loop still goes on, so
    // that failed gets the checks of every play.
    if (status == 0) status = ExitStatus(r.plays[i].end.reason);
    failedChecks(a, run, r.plays[i], i, failed);
  }
  return status == 0 && !failed.empty() ? kFailedCheck : status;
}

}  // namespace

int CompareMain(const CompareMainArgs& a) {
  metrics::Exporter* exporter = a.metrics;
  std::optional<CompareMetrics> compareMetrics;
  if (exporter) compareMetrics.emplace(exporter->registry());

  // The run's threads inherit the blocked signals, so only this thread takes them.
  const sigset_t stopSignals = BlockStopSignals();
  JsonOut out;
  const std::string reference = analysis::SanitizeUrl(a.urls[0]);
  // Declared before run, which gets raw pointers to these objects through listenerFor, so that
  // they are destroyed after it.
  std::vector<std::unique_ptr<PairOutput>> outputs;
  for (size_t i = 1; i < a.urls.size(); ++i) {
    outputs.push_back(std::make_unique<PairOutput>(analysis::SanitizeUrl(a.urls[i]), reference,
                                                   a.json ? &out : nullptr));
  }

  // onInterval needs the run, which does not exist until args has been handed over, so it goes
  // through this pointer, set right after the constructor. listenerFor uses only outputs and does
  // not depend on it.
  CompareRun* running = nullptr;
  CompareArgs args;
  args.urls = a.urls;
  args.play = a.play;
  // On, whatever the caller set: failedChecks reads each play's summary even without --json.
  args.play.analyse = true;
  args.duration = a.duration;
  args.interval = a.interval;
  args.onInterval = [&](double atMs) {
    for (size_t i = 1; i < running->plays(); ++i) {
      outputs[i - 1]->interval(running->pair(i).figures(), atMs);
    }
  };
  args.listenerFor = [&](size_t i) -> Listener* { return outputs[i - 1].get(); };
  CompareRun run(std::move(args));
  running = &run;

  // Each play's JSON lines as a single play has them, every line naming its stream; a
  // compared stream's summary adds its comparison.
  AnalysisOptions ao;
  ao.json = a.json;
  ao.version = a.version;
  ao.settings = a.play.analysis;
  ao.named = true;
  std::vector<std::unique_ptr<AnalysisRun>> analyses;
  std::vector<std::shared_ptr<metrics::StreamMetrics>> streamMetrics;
  std::vector<std::unique_ptr<MetricsSink>> metricsSinks;
  for (size_t i = 0; i < run.plays(); ++i) {
    PlaySession& play = run.play(i);
    if (a.json) {
      analyses.push_back(std::make_unique<AnalysisRun>(ao, play.start(), run.url(i),
                                                       play.target().transportName(), out));
      if (i > 0) {
        // Called when the play's summary is written, in Finish below, so it takes the figures of
        // the whole run. i is captured by value because the loop changes it.
        analyses.back()->addToSummary("compare", [&run, &reference, i] {
          return CompareObject(reference, run.pair(i).figures());
        });
      }
      play.AddSink(analyses.back().get());
    }
    if (exporter) {
      const std::string shown = analysis::SanitizeUrl(run.url(i));
      if (i > 0) {
        outputs[i - 1]->setMetrics(
            compareMetrics->Add(shown, play.target().transportName(), reference));
      }
      streamMetrics.push_back(exporter->AddStream(shown, play.target().transportName()));
      metricsSinks.push_back(std::make_unique<MetricsSink>(*streamMetrics.back()));
      play.AddSink(metricsSinks.back().get());
    }
  }

  CompareResult result;
  RunUntilStopped(
      stopSignals, [&] { result = run.Run(); },
      [&](int signal) {
        log::Info("compare: %s, stopping", signal == SIGINT ? "interrupted" : "terminated");
        run.Stop();
      });

  // The last part of an interval, once the reference had played.
  if (result.plays[0].end.reason != EndReason::kCouldNotStart) {
    const double now = run.ms(PlayClock::now());
    for (size_t i = 1; i < run.plays(); ++i) outputs[i - 1]->last(run.pair(i).figures(), now);
  }
  for (size_t i = 0; i < result.plays.size(); ++i) {
    log::Info("play %s: %s", analysis::SanitizeUrl(run.url(i)),
              EndReasonName(result.plays[i].end.reason));
  }
  std::vector<std::string> failed;
  // Settled before any play is finished, because each result carries it into Finish. If one play
  // broke off and the others ended well, all of them get status 3.
  const int status = exitStatus(a, run, result, failed);
  for (size_t i = 0; i < result.plays.size(); ++i) {
    result.plays[i].exitStatus = status;
    run.play(i).Finish(result.plays[i]);
  }
  if (a.summary) {
    for (size_t i = 1; i < run.plays(); ++i) {
      for (const std::string& line :
           CompareSummaryLines(outputs[i - 1]->shown(), reference, run.pair(i).figures())) {
        log::Info("%s", line);
      }
    }
  }
  for (const std::string& f : failed) log::Error("%s", f);
  return status;
}

}  // namespace pacelens::compare
