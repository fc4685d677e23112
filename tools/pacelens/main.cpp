// pacelens: plays a live stream over RTMP, HTTP-FLV, WebSocket-FLV or KMP and reports
// the timing of every message the server sends.
//
//   pacelens [OPTIONS] URL [-an|-vn]
//   pacelens --watch [OPTIONS] URL... | --watch-file FILE
//   pacelens --publish PUBLISH_URL [OPTIONS] PLAY_URL...
//   pacelens --load N [OPTIONS] URL
//   pacelens --publish PUBLISH_URL --watch [OPTIONS] PLAY_URL... | --watch-file FILE
//   pacelens --compare [OPTIONS] REFERENCE_URL URL...
//
// Exit status: 0 played and ended (by the server or a limit), also -h, --help and
// --version; 1 could not start (--metrics cannot listen too); 2 usage error (a --metrics
// value that is not HOST:PORT too); 3 broke off after playing started; 4 a --fail-on check
// failed.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/run.h"
#include "tools/pacelens/compare/compare_main.h"
#include "tools/pacelens/load/load_run.h"
#include "tools/pacelens/play/play_session.h"
#include "tools/pacelens/play/sinks.h"
#include "tools/pacelens/probe/e2e_lines.h"
#include "tools/pacelens/probe/probe_run.h"
#include "tools/pacelens/report.h"
#include "tools/pacelens/version.h"
#include "tools/pacelens/watch/watch_main.h"
#include "utils/fiber.h"
#include "utils/format.h"
#include "utils/log/log.h"
#include "utils/stop_signals.h"
#include "utils/utils.h"

namespace {

constexpr std::string_view kVersion = PACELENS_VERSION;
constexpr std::string_view kBanner =
    "pacelens v" PACELENS_VERSION " live stream timing inspector\r\n";
constexpr int kUsageError = 2;
// Longest --timeout or --duration accepted: far beyond any play, short of overflowing a
// point in time.
constexpr double kMaxSeconds = 1e7;

void printUsage() {
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv)");
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -an");
  pacelens::log::Error("or");
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -vn");
}

void writeErr(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

// The options, before the URL. Everything from the URL on is the play's own arguments.
struct Options {
  bool shortHelp = false;
  bool longHelp = false;
  bool version = false;
  double timeout = 30;
  double duration = 0;
  // The analysis (any of these makes it run) and --count.
  bool json = false;
  bool summary = false;
  std::string failOn;
  double stallMs = 1000;
  double jumpMs = 1000;
  double skewMs = 1000;
  int64_t count = 0;
  std::string report;
  double reportEvery = 5;
  std::string metrics;
  // Watch mode.
  bool watch = false;
  std::vector<std::string> watchFiles;
  double interval = 10;
  // Load mode.
  int64_t load = 0;
  double ramp = 50;
  // The end-to-end probe.
  std::string publish;
  std::string codec = "avc";
  std::string audio = "aac";
  // Playouts of one stream compared with the first.
  bool compare = false;
};

// A number of seconds above zero.
CLI::Validator secondsValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > kMaxSeconds) {
          return pacelens::Format("\"%s\" is not a number of seconds above 0", value);
        }
        return {};
      },
      "");
}

// A number of milliseconds above zero.
CLI::Validator millisValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 ||
            v > kMaxSeconds * 1000) {
          return pacelens::Format("\"%s\" is not a number of milliseconds above 0", value);
        }
        return {};
      },
      "");
}

CLI::Validator countValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || v <= 0) {
          return pacelens::Format("\"%s\" is not a count above 0", value);
        }
        return {};
      },
      "");
}

CLI::Validator hostPortValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::string host;
        uint16_t port = 0;
        return pacelens::metrics::ParseHostPort(value, host, port).text();
      },
      "");
}

CLI::Validator failOnValidator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::vector<pacelens::analysis::Check> checks;
        return pacelens::analysis::ParseFailOn(value, checks).value_or("");
      },
      "");
}

void defineOptions(CLI::App& app, Options& o) {
  app.set_help_flag();  // -h and --help are ours: they print different things
  app.add_flag("-h", o.shortHelp, "print the usage lines");
  app.add_flag("--help", o.longHelp, "print the usage lines and this list of options");
  app.add_flag("--version", o.version, "print the version banner");
  app.add_option("--timeout", o.timeout,
                 "limit in seconds on opening the stream (resolve through play start) and on "
                 "any silence while playing (default 30)")
      ->type_name("SECONDS")
      ->check(secondsValidator());
  app.add_option("--duration", o.duration,
                 "play this many seconds after play start, then end cleanly")
      ->type_name("SECONDS")
      ->check(secondsValidator());
  app.add_option("--count", o.count, "stop after N audio and video messages")
      ->type_name("N")
      ->check(countValidator());
  app.add_flag("--json", o.json, "the analysis as JSON Lines on standard output");
  app.add_flag("--summary", o.summary, "the analysis summary on standard error at the end");
  app.add_option("--fail-on", o.failOn,
                 "end with status 4 when a check fails; " +
                     std::string(pacelens::analysis::kFailOnGrammar) +
                     ", e.g. stall,anomaly,ttff>3000,lag>2000,fps<20")
      ->type_name("LIST")
      ->check(failOnValidator());
  app.add_option("--report", o.report,
                 "write the run's charts to FILE.html, one self-contained page, rewritten "
                 "while playing (see --report-every) and at the end")
      ->type_name("FILE.html");
  app.add_option("--report-every", o.reportEvery,
                 "rewrite the --report page this often while playing (default 5)")
      ->type_name("SECONDS")
      ->check(secondsValidator());
  app.add_option("--metrics", o.metrics,
                 "serve the stream's health on http://HOST:PORT/metrics for Prometheus while "
                 "playing, e.g. 127.0.0.1:9464")
      ->type_name("HOST:PORT")
      ->check(hostPortValidator());
  app.add_flag("--watch", o.watch,
               "watch every URL given (all arguments from the first URL on) at once, "
               "retrying each with backoff; a line per stream every --interval");
  app.add_option("--watch-file", o.watchFiles,
                 "watch the URLs of FILE too (one a line, # starts a comment); implies "
                 "--watch; may be repeated")
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--interval", o.interval,
                 "seconds between a watch's lines for each stream, or the e2e lines of --publish's "
                 "plays (default 10), or a load's lines (default 5); at least 1")
      ->type_name("SECONDS")
      ->check(secondsValidator());
  app.add_option("--load", o.load,
                 "play the URL N times at once (a %d in it becomes each player's index, from "
                 "0), each once, until --duration or Ctrl-C; a line every --interval (default "
                 "5) and the players' percentiles at the end")
      ->type_name("N")
      ->check(countValidator());
  app.add_option("--ramp", o.ramp, "--load: start this many players a second (default 50)")
      ->type_name("PER_SECOND")
      ->check(CLI::Range(0.001, 1e6).description(""));
  app.add_option("--publish", o.publish,
                 "publish a generated stream to this rtmp or rtmps URL in real time, and once "
                 "it is accepted play every URL given at once; ends at --duration or Ctrl-C; "
                 "with --watch, the canary: publishes until Ctrl-C, again whenever it fails")
      ->type_name("URL");
  app.add_option("--codec", o.codec, "video of the --publish stream: avc (default) or hevc")
      ->type_name("avc|hevc")
      ->check(CLI::IsMember({"avc", "hevc"}));
  app.add_option("--audio", o.audio, "audio of the --publish stream: aac (default) or opus")
      ->type_name("aac|opus")
      ->check(CLI::IsMember({"aac", "opus"}));
  app.add_flag("--compare", o.compare,
               "play every URL given at once and compare each, frame by frame, with the "
               "first (the reference): delay, missing and extra frames, timestamp offset; a "
               "line per URL every --interval; ends at --duration, Ctrl-C or the reference's end");
  app.add_option("--stall-ms", o.stallMs, "a frame gap above this is a stall (default 1000)")
      ->type_name("MS")
      ->check(millisValidator());
  app.add_option("--jump-ms", o.jumpMs, "a dts step above this is a dts_jump (default 1000)")
      ->type_name("MS")
      ->check(millisValidator());
  app.add_option("--skew-ms", o.skewMs,
                 "audio and video dts further apart than this is an av_skew (default 1000)")
      ->type_name("MS")
      ->check(millisValidator());
}

// The options list of --help, from the option definitions themselves.
std::string optionsText(const CLI::App& app) {
  std::string text = "options (before the URL):\n";
  for (const CLI::Option* opt : app.get_options()) {
    std::string names = opt->get_name(false, true);
    if (opt->get_expected_max() != 0) names += " " + opt->get_type_name();
    text += pacelens::Format("  %s", names);
    text.append(names.size() < 20 ? 20 - names.size() : 1, ' ');
    text += opt->get_description() + "\n";
  }
  text += "after the URL:\n";
  text += "  -an                 no audio lines\n";
  text += "  -vn                 no video lines\n";
  return text;
}

// The index of the URL in argv: the first argument that is neither an option nor the
// value of one; argc when there is none. An argument that looks like an option but is
// none of ours is returned in unknown.
int findUrl(const CLI::App& app, int argc, char** argv, std::string& unknown) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return i;
    const std::string_view name = arg.substr(0, arg.find('='));
    const CLI::Option* opt = app.get_option_no_throw(std::string(name));
    // Only whole names count: "-help" is not "-h" with more flags.
    if (opt == nullptr || (name.size() > 2 && name[1] != '-')) {
      unknown = std::string(arg);
      return argc;
    }
    if (opt->get_expected_max() != 0 && name.size() == arg.size()) ++i;  // "--timeout 5"
  }
  return argc;
}

// Whole milliseconds, at least one: a limit above zero never becomes none at all.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(seconds * 1000)));
}

// Watch mode: every argument from the first URL on is a URL. publish: the canary's.
int runWatch(const CLI::App& app, const Options& o, std::vector<std::string> urls,
             std::optional<pacelens::probe::PublishOptions> publish = std::nullopt) {
  for (const char* name : {"--duration", "--count", "--json", "--summary", "--fail-on", "--report",
                           "--report-every"}) {
    if (app.get_option(name)->count() > 0) {
      pacelens::log::Error("%s does not apply to --watch", name);
      return kUsageError;
    }
  }
  // A line per stream per interval: below a second the log would be all there is.
  if (o.interval < 1) {
    pacelens::log::Error("--interval: at least 1 second in a watch");
    return kUsageError;
  }
  pacelens::watch::WatchArgs args;
  args.urls = std::move(urls);
  args.files = o.watchFiles;
  args.metrics = o.metrics;
  args.options.interval = millis(o.interval);
  args.options.session.play.timeout = millis(o.timeout);
  args.options.session.analysis.stallMs = o.stallMs;
  args.options.session.analysis.jumpMs = o.jumpMs;
  args.options.session.analysis.skewMs = o.skewMs;
  args.options.publish = std::move(publish);
  return pacelens::watch::WatchMain(args);
}

bool startMetrics(const std::string& hostPort, std::unique_ptr<pacelens::metrics::Exporter>& out);

// Load mode: the URL played N times at once; what follows it is left alone, as in a play.
int runLoad(const CLI::App& app, const Options& o, const std::vector<std::string>& urls) {
  for (const char* name :
       {"--count", "--report", "--report-every", "--watch", "--watch-file", "--publish", "--compare"}) {
    if (app.get_option(name)->count() > 0) {
      pacelens::log::Error("%s does not apply to --load", name);
      return kUsageError;
    }
  }
  if (urls.empty()) {
    printUsage();
    return kUsageError;
  }
  const bool intervalGiven = app.get_option("--interval")->count() > 0;
  if (intervalGiven && o.interval < 1) {
    pacelens::log::Error("--interval: at least 1 second in a load");
    return kUsageError;
  }
  pacelens::load::LoadArgs args;
  args.url = urls.front();
  args.players = o.load;
  args.ramp = o.ramp;
  if (o.duration > 0) args.duration = millis(o.duration);
  args.interval = millis(intervalGiven ? o.interval : 5);
  args.play.timeout = millis(o.timeout);
  args.analysis.stallMs = o.stallMs;
  args.analysis.jumpMs = o.jumpMs;
  args.analysis.skewMs = o.skewMs;
  args.json = o.json;
  args.summary = o.summary;
  if (!o.failOn.empty()) (void)pacelens::analysis::ParseFailOn(o.failOn, args.failOn);
  // The exporter's threads must not take the stop signals: they are blocked first.
  (void)pacelens::BlockStopSignals();
  std::unique_ptr<pacelens::metrics::Exporter> exporter;
  if (!startMetrics(o.metrics, exporter)) return ExitStatus(pacelens::EndReason::kCouldNotStart);
  args.metrics = exporter.get();
  return pacelens::load::LoadMain(args);
}

// --metrics: serves /metrics from out, unless hostPort is empty. False, with its line
// written, when it cannot listen.
bool startMetrics(const std::string& hostPort, std::unique_ptr<pacelens::metrics::Exporter>& out) {
  using namespace pacelens;
  if (hostPort.empty()) return true;
  if (Error err = metrics::Exporter::Start(hostPort, out)) {
    log::Error("metrics: %s", err.text());
    return false;
  }
  log::Info("metrics: serving /metrics on port %d", int(out->port()));
  return true;
}

// The exit status of a probe run: the publisher's when it did not start (1) or broke off
// (3); else a play that broke off (3) or could not start (1); else 4 when a check failed
// for some play. failed gets a line for each failed check of each play.
int probeExitStatus(const pacelens::probe::ProbeRun& run, const pacelens::probe::ProbeResult& r,
                    const std::vector<pacelens::analysis::Check>& failOn,
                    std::vector<std::string>& failed) {
  using namespace pacelens;
  int status = r.exitStatus;
  for (size_t i = 0; i < r.plays.size(); ++i) {
    if (status == 0) status = std::max(status, ExitStatus(r.plays[i].end.reason));
    // "fail-on e2e>50: URL: p95 63.0 ms"
    const std::string shown = analysis::SanitizeUrl(run.url(i));
    for (std::string line : analysis::FailedChecks(failOn, r.plays[i].summary)) {
      line.insert(line.find(": ") + 2, shown + ": ");
      failed.push_back(std::move(line));
    }
  }
  return status == 0 && !failed.empty() ? 4 : status;
}

// What the publisher sent in its run, for its JSON summary.
pacelens::analysis::PublishSummary publishSummary(const pacelens::probe::PublishStats& stats,
                                                  std::chrono::steady_clock::duration ran) {
  pacelens::analysis::PublishSummary s;
  s.durationMs = std::chrono::duration<double, std::milli>(ran).count();
  s.tags = stats.tags;
  s.videoFrames = stats.videoFrames;
  s.bytes = stats.bytes;
  s.sendLagUs = {stats.lag.quantile(0.5), stats.lag.quantile(0.99), stats.lag.max(),
                 stats.lag.mean()};
  return s;
}

// The canary, --publish with --watch: a watch of every URL that publishes the probe
// stream beside them, again with backoff whenever publishing fails, until a signal.
int runCanary(const CLI::App& app, const Options& o, std::vector<std::string> urls) {
  using namespace pacelens;
  // A URL that can never be published to would be retried for ever.
  PlayTarget target;
  if (Error err = ParseTarget(o.publish, target);
      err || !target.transport || target.transport->family() != SchemeFamily::kRtmp) {
    log::Error("--publish: \"%s\" is not an rtmp or rtmps URL", analysis::SanitizeUrl(o.publish));
    return kUsageError;
  }
  probe::PublishOptions publish;
  publish.url = o.publish;
  (void)source::ParseVideoCodec(o.codec, publish.codecs.video);  // checked by the options
  (void)source::ParseAudioCodec(o.audio, publish.codecs.audio);
  publish.timeout = millis(o.timeout);
  return runWatch(app, o, std::move(urls), std::move(publish));
}

// Publish mode: every argument from the first URL on is a URL to play.
int runPublish(const CLI::App& app, const Options& o, std::vector<std::string> urls) {
  using namespace pacelens;
  for (const char* name : {"--count", "--report", "--report-every"}) {
    if (app.get_option(name)->count() > 0) {
      log::Error("%s does not apply to --publish yet", name);
      return kUsageError;
    }
  }
  // A line per play per interval: below a second the log would be all there is.
  if (o.interval < 1) {
    log::Error("--interval: at least 1 second with --publish");
    return kUsageError;
  }
  probe::ProbeArgs args;
  args.publish.url = o.publish;
  (void)source::ParseVideoCodec(o.codec, args.publish.codecs.video);  // checked above
  (void)source::ParseAudioCodec(o.audio, args.publish.codecs.audio);
  args.publish.timeout = millis(o.timeout);
  if (o.duration > 0) args.publish.duration = millis(o.duration);
  args.playUrls = std::move(urls);
  args.play.play.timeout = millis(o.timeout);
  args.play.analysis.stallMs = o.stallMs;
  args.play.analysis.jumpMs = o.jumpMs;
  args.play.analysis.skewMs = o.skewMs;

  // Each play's outputs, as a single play has them, every line naming its stream.
  AnalysisOptions ao;
  ao.json = o.json;
  ao.summary = o.summary;
  ao.version = std::string(kVersion);
  if (!o.failOn.empty()) (void)analysis::ParseFailOn(o.failOn, ao.failOn);  // checked above
  ao.settings = args.play.analysis;
  ao.named = true;

  // The run's threads, and the exporter's, inherit the blocked signals, so only this
  // thread takes them.
  const sigset_t stopSignals = BlockStopSignals();
  std::unique_ptr<metrics::Exporter> exporter;
  if (!startMetrics(o.metrics, exporter)) return ExitStatus(EndReason::kCouldNotStart);
  const std::string shownPublish = analysis::SanitizeUrl(o.publish);
  PlayTarget publishTarget;
  (void)ParseTarget(o.publish, publishTarget);  // the publisher says what is wrong with it
  std::shared_ptr<metrics::PublishMetrics> publishMetrics;
  if (exporter) {
    publishMetrics = exporter->AddPublisher(shownPublish, publishTarget.transportName());
    args.publish.metrics = publishMetrics.get();
  }
  const auto startedAt = std::chrono::steady_clock::now();
  JsonOut out;
  analysis::JsonLines publishJson;  // the publisher's start and summary
  if (o.json) {
    publishJson.setStream(shownPublish, "publish");
    publishJson.start(shownPublish, publishTarget.transportName());
    out.write(publishJson.take());
  }

  std::vector<std::unique_ptr<probe::E2eLines>> lines;
  args.interval = millis(o.interval);
  args.onInterval = [&] {
    for (auto& l : lines) log::Info("%s", l->take());
  };
  probe::ProbeRun run(std::move(args));
  std::vector<std::unique_ptr<AnalysisRun>> analyses;
  std::vector<std::shared_ptr<metrics::StreamMetrics>> streamMetrics;
  std::vector<std::unique_ptr<MetricsSink>> metricsSinks;
  for (size_t i = 0; i < run.plays(); ++i) {
    PlaySession& play = run.play(i);
    const std::string shown = analysis::SanitizeUrl(run.url(i));
    lines.push_back(std::make_unique<probe::E2eLines>(shown));
    play.AddSink(lines.back().get());
    if (ao.active()) {
      analyses.push_back(std::make_unique<AnalysisRun>(ao, play.start(), run.url(i),
                                                       play.target().transportName(), out));
      play.AddSink(analyses.back().get());
    }
    if (exporter) {
      streamMetrics.push_back(exporter->AddStream(shown, play.target().transportName()));
      metricsSinks.push_back(std::make_unique<MetricsSink>(*streamMetrics.back()));
      play.AddSink(metricsSinks.back().get());
    }
  }

  probe::ProbeResult result;
  RunUntilStopped(
      stopSignals, [&] { result = run.Run(); },
      [&](int received) {
        log::Info("publish: %s, stopping", received == SIGINT ? "interrupted" : "terminated");
        run.Stop();
      });

  // The last part of an interval, once publishing had started.
  if (result.publish.reason != EndReason::kCouldNotStart) {
    for (auto& l : lines) log::Info("%s", l->take());
  }
  const probe::SendLag& lag = result.publishStats.lag;
  if (result.publish.err) log::Error("%s", result.publish.err);
  log::Info("publish %s: %d tags, send time minus due p99 %d us, max %d us", shownPublish,
            int64_t(result.publishStats.tags), lag.quantile(0.99), lag.max());
  for (size_t i = 0; i < result.plays.size(); ++i) {
    log::Info("play %s: %s", analysis::SanitizeUrl(run.url(i)),
              EndReasonName(result.plays[i].end.reason));
  }

  std::vector<std::string> failed;
  const int status = probeExitStatus(run, result, ao.failOn, failed);
  for (size_t i = 0; i < result.plays.size(); ++i) {
    result.plays[i].exitStatus = status;
    run.play(i).Finish(result.plays[i]);
  }
  if (o.json) {
    const auto ran = std::chrono::steady_clock::now() - startedAt;
    publishJson.publishSummary(publishSummary(result.publishStats, ran),
                               EndReasonKey(result.publish.reason), status);
    out.write(publishJson.take());
  }
  for (const std::string& f : failed) log::Error("%s", f);
  return status;
}

// Compare mode: every argument from the first URL on is a URL, the reference first.
int runCompare(const CLI::App& app, const Options& o, std::vector<std::string> urls) {
  using namespace pacelens;
  for (const char* name :
       {"--count", "--report", "--report-every", "--watch", "--watch-file", "--publish"}) {
    if (app.get_option(name)->count() > 0) {
      log::Error("%s does not apply to --compare", name);
      return kUsageError;
    }
  }
  if (urls.size() < 2) {
    log::Error("--compare: at least two URLs, the reference first");
    return kUsageError;
  }
  compare::CompareMainArgs args;
  args.urls = std::move(urls);
  args.play.play.timeout = millis(o.timeout);
  args.play.analysis.stallMs = o.stallMs;
  args.play.analysis.jumpMs = o.jumpMs;
  args.play.analysis.skewMs = o.skewMs;
  if (o.duration > 0) args.duration = millis(o.duration);
  args.interval = millis(o.interval);
  args.json = o.json;
  args.summary = o.summary;
  if (!o.failOn.empty()) (void)analysis::ParseFailOn(o.failOn, args.failOn);  // checked above
  // The exporter's threads must not take the stop signals: they are blocked first.
  (void)BlockStopSignals();
  std::unique_ptr<metrics::Exporter> exporter;
  if (!startMetrics(o.metrics, exporter)) return ExitStatus(EndReason::kCouldNotStart);
  args.metrics = exporter.get();
  args.version = std::string(kVersion);
  return compare::CompareMain(args);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pacelens;
  // -h, --help and --version in the first place act as they always have, whatever follows.
  const std::string_view first = argc < 2 ? std::string_view() : argv[1];
  if (first == "-h" || first == "--help") {
    printUsage();
    if (first == "--help") {
      CLI::App app;
      Options o;
      defineOptions(app, o);
      writeErr(optionsText(app));
    }
    return 0;
  }
  if (first == "--version") {
    writeErr(kBanner);
    return 0;
  }

  CLI::App app{"pacelens: live stream timing inspector"};
  Options o;
  defineOptions(app, o);

  std::string unknown;
  const int urlAt = findUrl(app, argc, argv, unknown);
  if (!unknown.empty()) {
    log::Error("unknown option %s", unknown);
    printUsage();
    return kUsageError;
  }
  try {
    app.parse(urlAt, argv);
  } catch (const CLI::ParseError& e) {
    log::Error("%s", std::string(e.what()));
    printUsage();
    return kUsageError;
  }
  if (o.shortHelp || o.longHelp) {
    printUsage();
    if (o.longHelp) writeErr(optionsText(app));
    return 0;
  }
  const bool watching = o.watch || !o.watchFiles.empty();
  const bool publishing = !o.publish.empty();
  if (urlAt >= argc && !o.version && !watching) {
    printUsage();
    return kUsageError;
  }
  writeErr(kBanner);
  if (o.version) return 0;
  // An option of one mode given without it would change nothing: say so rather than
  // run as if it had not been given.
  if (o.load == 0 && app.get_option("--ramp")->count() > 0) {
    log::Error("--ramp applies to --load only");
    return kUsageError;
  }
  for (const char* name : {"--codec", "--audio"}) {
    if (!publishing && app.get_option(name)->count() > 0) {
      log::Error("%s applies to --publish only", name);
      return kUsageError;
    }
  }
  if (o.load == 0 && !o.compare && !publishing && !watching &&
      app.get_option("--interval")->count() > 0) {
    log::Error("--interval does not apply to a single play: --watch, --publish, --load and "
               "--compare have lines every interval");
    return kUsageError;
  }
  if (o.load > 0) return runLoad(app, o, std::vector<std::string>(argv + urlAt, argv + argc));
  if (o.compare) return runCompare(app, o, std::vector<std::string>(argv + urlAt, argv + argc));
  if (publishing && watching) {
    return runCanary(app, o, std::vector<std::string>(argv + urlAt, argv + argc));
  }
  if (publishing) return runPublish(app, o, std::vector<std::string>(argv + urlAt, argv + argc));
  if (watching) return runWatch(app, o, std::vector<std::string>(argv + urlAt, argv + argc));

  const std::string url = argv[urlAt];
  Report textReport;
  if (urlAt + 1 < argc) {
    const std::string_view option = argv[urlAt + 1];
    if (option == "-an") {
      textReport.ignoreAudio = true;
    } else if (option == "-vn") {
      textReport.ignoreVideo = true;
    }
  }

  PlaySettings settings;
  settings.play.timeout = millis(o.timeout);
  if (o.duration > 0) settings.play.duration = millis(o.duration);
  settings.count = o.count;  // the audio and video messages the report shows
  // The analysis runs only when an option asks for it.
  AnalysisOptions ao;
  ao.json = o.json;
  ao.summary = o.summary;
  ao.report = o.report;
  ao.reportPeriodMs = o.reportEvery * 1000;
  ao.version = std::string(kVersion);
  if (!o.failOn.empty()) (void)analysis::ParseFailOn(o.failOn, ao.failOn);  // checked above
  ao.settings.stallMs = o.stallMs;
  ao.settings.jumpMs = o.jumpMs;
  ao.settings.skewMs = o.skewMs;
  ao.settings.ignoreAudio = textReport.ignoreAudio;
  ao.settings.ignoreVideo = textReport.ignoreVideo;
  settings.analysis = ao.settings;
  settings.analyse = ao.active() || !o.metrics.empty();

  // --metrics: served from here until the end of main.
  std::unique_ptr<metrics::Exporter> exporter;
  if (!startMetrics(o.metrics, exporter)) return ExitStatus(EndReason::kCouldNotStart);

  ReportSink reportSink(textReport);
  PlaySession play(url, settings, {&reportSink});
  std::optional<AnalysisRun> run;
  if (ao.active()) {
    run.emplace(ao, play.start(), url, play.target().transportName());
    play.AddSink(&*run);
  }
  std::shared_ptr<metrics::StreamMetrics> streamMetrics;
  std::optional<MetricsSink> metricsSink;
  if (exporter) {
    streamMetrics = exporter->AddStream(analysis::SanitizeUrl(url), play.target().transportName());
    metricsSink.emplace(*streamMetrics);
    play.AddSink(&*metricsSink);
  }

  // The play runs as a fiber on a loop of its own, the same path as each stream of a
  // watch: its waits, KCP's ticks and KMP's keep-alive all go through that loop.
  PlayResult result;
  {
    fiber::Loop loop;
    loop.Spawn([&] { result = play.Run(); }).Join();
  }
  std::vector<std::string> failed;
  result.exitStatus = PlayExitStatus(result, ao.failOn, failed);
  play.Finish(result);
  for (const std::string& f : failed) log::Error("%s", f);
  return result.exitStatus;
}
