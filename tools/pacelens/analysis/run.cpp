#include "tools/pacelens/analysis/run.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "tools/pacelens/analysis/summary_text.h"
#include "utils/log/log.h"

namespace pacelens {

namespace {

constexpr int kFailedCheck = 4;
// JSON lines gathered beyond this are written at once, whatever the transport holds.
constexpr size_t kFlushSize = 64 * 1024;

analysis::Settings withScheme(analysis::Settings s, std::string_view scheme) {
  s.rtmp = scheme == "rtmp" || scheme == "rtmps";
  return s;
}

// The wall-clock time now, ISO 8601 in UTC.
std::string wallClockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

}  // namespace

void AnalysisRun::Fan::phase(std::string_view n, double at) {
  for (analysis::Sink* s : sinks) s->phase(n, at);
}
void AnalysisRun::Fan::packet(const analysis::PacketEvent& e) {
  for (analysis::Sink* s : sinks) s->packet(e);
}
void AnalysisRun::Fan::rate(const analysis::RateEvent& e) {
  for (analysis::Sink* s : sinks) s->rate(e);
}
void AnalysisRun::Fan::stall(const analysis::StallEvent& e) {
  for (analysis::Sink* s : sinks) s->stall(e);
}
void AnalysisRun::Fan::anomaly(const analysis::AnomalyEvent& e) {
  for (analysis::Sink* s : sinks) s->anomaly(e);
}

// The JSON lines, the page and the metrics, any of them. Made before the analysis, which
// keeps the pointer.
analysis::Sink* AnalysisRun::sink() {
  if (!options_.report.empty()) {
    page_ = std::make_unique<page::PageWriter>(
        options_.report,
        page::PageInfo{analysis::SanitizeUrl(url_), std::string(transport_), options_.version,
                       wallClockNow(), options_.settings.stallMs},
        [this] { return ms(Clock::now()); }, options_.reportPeriodMs,
        [this](const std::optional<std::string>& error) { reportError(error); });
  }
  if (options_.json) fan_.sinks.push_back(&json_);
  if (page_) fan_.sinks.push_back(page_.get());
  if (options_.metrics) fan_.sinks.push_back(options_.metrics);
  if (fan_.sinks.size() > 1) return &fan_;
  return fan_.sinks.empty() ? nullptr : fan_.sinks.front();
}

// A page that cannot be written is said once; the run goes on and tries again.
void AnalysisRun::reportError(const std::optional<std::string>& error) {
  if (error && !pageFailed_) log::Error("report: %s", *error);
  pageFailed_ = error.has_value();
}

AnalysisRun::AnalysisRun(const AnalysisOptions& options, Clock::time_point start,
                         std::string_view url, std::string_view scheme, int out)
    : options_(options),
      start_(start),
      out_(out),
      url_(url),
      transport_(TransportOf(scheme)),
      analysis_(withScheme(options.settings, scheme), sink()) {
  if (options_.json) {
    json_.start(analysis::SanitizeUrl(url), TransportOf(scheme));
    flush();
  }
}

AnalysisRun::~AnalysisRun() { page_.reset(); }

std::string_view AnalysisRun::TransportOf(std::string_view scheme) {
  for (std::string_view t : {"rtmps", "rtmp", "https", "http", "wss", "ws", "kmp"}) {
    if (scheme == t) return t;
  }
  if (scheme.starts_with("http")) return "http";
  if (scheme.starts_with("ws")) return "ws";
  if (scheme.starts_with("kmp")) return "kmp";
  return scheme;
}

double AnalysisRun::ms(Clock::time_point t) const {
  return std::chrono::duration<double, std::milli>(t - start_).count();
}

void AnalysisRun::phase(std::string_view name, Clock::time_point at) {
  std::string n(name);
  for (char& c : n) {
    if (c == ' ') c = '_';
  }
  analysis_.phase(n, ms(at));
  flush();
}

void AnalysisRun::packet(const AVPacket& pkt, Clock::time_point arrival) {
  analysis_.packet(pkt, ms(arrival));
  if (json_.pending().size() >= kFlushSize) flush();
}

int AnalysisRun::finish(std::string_view end, int status, bool endedByServer,
                        Clock::time_point at) {
  analysis_.finish(ms(at), !endedByServer);
  const analysis::Summary s = analysis_.summary();
  const std::vector<std::string> failed = analysis::FailedChecks(options_.failOn, s);
  const int exitStatus = status == 0 && !failed.empty() ? kFailedCheck : status;
  if (options_.json) {
    std::string name(end);
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    json_.summary(s, name, exitStatus);
    flush();
  }
  if (page_) {
    std::string name(end);
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    const auto error = page_->finish(s, name, exitStatus, ms(at));  // the rewrites stop
    pageFailed_ = false;  // the last page's failure is always said
    reportError(error);
  }
  if (options_.summary) {
    for (const std::string& line : analysis::SummaryLines(s, end, exitStatus)) {
      log::Info("%s", line);
    }
  }
  for (const std::string& f : failed) log::Error("%s", f);
  return exitStatus;
}

// One write for what is ready, so lines reach a reader at once and whole.
void AnalysisRun::flush() {
  if (json_.empty()) return;
  const std::string_view text = json_.pending();
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader went away: nothing more to say to it
    done += size_t(n);
  }
  json_.clear();
}

}  // namespace pacelens
