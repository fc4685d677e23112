/*
 * Passes each analysis event of one run on to the outputs that the options switch on, and closes
 * them when the run ends. The JSON lines gather in json_ and reach the descriptor through flush(),
 * which runs after the start line, after each phase, when the buffer has grown large, and at the
 * end. The report page gets the same events as a second sink and calls back into the run for the
 * time and for its errors. finish() then completes the JSON, the page and the logged summary, in
 * that order.
 */
#include "tools/pacelens/analysis/run.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "tools/pacelens/analysis/summary_text.h"
#include "utils/log/log.h"

namespace pacelens {

namespace {

constexpr int kFailedCheck = 4;
// JSON lines gathered beyond this are written at once, whatever the transport holds.
constexpr size_t kFlushSize = 64 * 1024;

// The wall-clock time now, ISO 8601 in UTC.
std::string wallClockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // strftime returns the number of characters written, which gives the string its exact length.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

}  // namespace

// The run owns the writer made here. The next constructor borrows one that several runs may share,
// and keeps only a pointer, so that writer must outlive the run.
AnalysisRun::AnalysisRun(const AnalysisOptions& options, Clock::time_point start,
                         std::string_view url, std::string_view transport, int out)
    : AnalysisRun(options, start, url, transport, std::make_unique<JsonOut>(out), nullptr) {}

AnalysisRun::AnalysisRun(const AnalysisOptions& options, Clock::time_point start,
                         std::string_view url, std::string_view transport, JsonOut& out)
    : AnalysisRun(options, start, url, transport, nullptr, &out) {}

// One of ownOut and out is set and the other null. out_ reads the member ownOut_, since the
// parameter has been moved from by then; ownOut_ must therefore be declared before out_ in the
// class.
AnalysisRun::AnalysisRun(const AnalysisOptions& options, Clock::time_point start,
                         std::string_view url, std::string_view transport,
                         std::unique_ptr<JsonOut> ownOut, JsonOut* out)
    : options_(options),
      start_(start),
      shown_(analysis::SanitizeUrl(url)),
      ownOut_(std::move(ownOut)),
      out_(out ? out : ownOut_.get()) {
  if (!options_.report.empty()) {
    // The callbacks capture this, so the run has to stay at one address while the page exists.
    page_ = std::make_unique<page::PageWriter>(
        options_.report,
        page::PageInfo{shown_, std::string(transport), options_.version, wallClockNow(),
                       options_.settings.stallMs},
        [this] { return ms(Clock::now()); }, options_.reportPeriodMs,
        [this](const std::optional<std::string>& error) { reportError(error); });
  }
  if (options_.json) {
    // The name must be set before start(), or the first line would lack its stream and role.
    if (options_.named) json_.setStream(shown_, "play");
    json_.start(shown_, transport);
    flush();
  }
  if (options_.json) outputs_.push_back(&json_);
  if (page_) outputs_.push_back(page_.get());
}

// The page goes first because its callbacks use other members of the run, which must still be
// alive while it shuts down.
AnalysisRun::~AnalysisRun() { page_.reset(); }

// A page that cannot be written is said once; the run goes on and tries again.
void AnalysisRun::reportError(const std::optional<std::string>& error) {
  // Only the change from working to failing is logged. A call without an error resets the flag, so
  // a later failure is logged again.
  if (error && !pageFailed_) log::Error("report: %s", *error);
  pageFailed_ = error.has_value();
}

double AnalysisRun::ms(Clock::time_point t) const {
  return std::chrono::duration<double, std::milli>(t - start_).count();
}

void AnalysisRun::phase(std::string_view name, double atMs) {
  for (analysis::Sink* out : outputs_) out->phase(name, atMs);
  // A phase is written out at once; the events below wait in the buffer for the next flush.
  flush();
}

void AnalysisRun::packet(const analysis::PacketEvent& e) {
  for (analysis::Sink* out : outputs_) out->packet(e);
}

void AnalysisRun::rate(const analysis::RateEvent& e) {
  for (analysis::Sink* out : outputs_) out->rate(e);
}

void AnalysisRun::stall(const analysis::StallEvent& e) {
  for (analysis::Sink* out : outputs_) out->stall(e);
}

void AnalysisRun::anomaly(const analysis::AnomalyEvent& e) {
  for (analysis::Sink* out : outputs_) out->anomaly(e);
}

void AnalysisRun::dtsOffset(const analysis::DtsOffsetEvent& e) {
  for (analysis::Sink* out : outputs_) out->dtsOffset(e);
}

void AnalysisRun::frame(const MediaFrame&, Clock::time_point) {
  // Without JSON output the buffer stays empty, so this never triggers a write.
  if (json_.pending().size() >= kFlushSize) flush();
}

void AnalysisRun::finish(const PlayResult& result) {
  const analysis::Summary& s = result.summary;
  if (options_.json) {
    std::vector<std::pair<std::string, std::string>> more;
    // The values are computed now, not when addToSummary registered them, so they show the state
    // at the end. Anything those functions refer to must live until this point, and keys added
    // later don't reach the line.
    for (const auto& [key, value] : moreSummary_) more.emplace_back(key, value());
    json_.summary(s, EndReasonKey(result.end.reason), result.exitStatus, more);
    flush();
  }
  if (page_) {
    const auto error = page_->finish(s, EndReasonKey(result.end.reason), result.exitStatus,
                                     ms(result.endedAt));  // the rewrites stop
    pageFailed_ = false;                                   // the last page's failure is always said
    reportError(error);
  }
  if (options_.summary) {
    std::vector<std::string> lines =
        analysis::SummaryLines(s, EndReasonName(result.end.reason), result.exitStatus);
    // "summary: ..." becomes "summary of URL: ...".
    if (options_.named) lines.front().insert(std::string_view("summary").size(), " of " + shown_);
    for (const std::string& line : lines) log::Info("%s", line);
  }
}

void AnalysisRun::addToSummary(std::string key, std::function<std::string()> value) {
  moreSummary_.emplace_back(std::move(key), std::move(value));
}

int PlayExitStatus(const PlayResult& result, const std::vector<analysis::Check>& failOn,
                   std::vector<std::string>& failed) {
  // The list is filled however the run ended, but an end reason with a nonzero status takes
  // precedence. Only a status of 0 is turned into 4 by a failed check.
  failed = analysis::FailedChecks(failOn, result.summary);
  const int status = ExitStatus(result.end.reason);
  return status == 0 && !failed.empty() ? kFailedCheck : status;
}

// One write for what is ready, so lines reach a reader at once and whole.
void AnalysisRun::flush() {
  if (json_.empty()) return;
  // pending() is a view into the buffer, so the write has to finish before clear().
  out_->write(json_.pending());
  json_.clear();
}

void JsonOut::write(std::string_view text) {
  // Held until the whole text is out, so that runs sharing this writer can't mix their lines when
  // the system accepts a text in parts.
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (done < text.size()) {
    // write may take less than it was offered: if 100 of 300 bytes go out, the next turn offers
    // the remaining 200. A call interrupted by a signal is repeated from the same place.
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader went away: nothing more to say to it
    done += size_t(n);
  }
}

}  // namespace pacelens
