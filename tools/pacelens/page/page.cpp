/*
 * Collects a run's analysis events into plottable series and turns them into an HTML page that is
 * replaced on disk as a whole. PageData appends events to series and lists, and json() thins and
 * serialises them. RenderPage puts that text between two fixed halves and WriteAtomically stores
 * the result. PageWriter adds a mutex around the event methods and a thread that repeats json,
 * render and write once per period. finish() has to join that thread before it adds the summary
 * and writes the last page.
 */
#include "tools/pacelens/page/page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/pacelens/analysis/json_lines.h"
#include "tools/pacelens/page/page_assets.h"

namespace pacelens::page {

namespace {

using Json = nlohmann::ordered_json;

// Milliseconds to three decimals, as in the JSON lines.
double round3(double v) {
  const double r = std::round(v * 1000) / 1000;
  // Small negative values round to minus zero: -0.0004 becomes -0.4, then -0. Comparing with 0
  // turns that into a plain 0, so no "-0.0" reaches the JSON.
  return r == 0 ? 0 : r;
}

// A value that is not finite becomes null instead of being dropped, so the array keeps its length
// and still lines up by index with the array of times beside it.
Json numbers(const std::vector<double>& v) {
  Json out = Json::array();
  for (double d : v) out.push_back(std::isfinite(d) ? Json(round3(d)) : Json(nullptr));
  return out;
}

Json series(const Series& s, size_t columns, const char* yName) {
  const Series t = Thin(s, columns);
  return Json{{"t", numbers(t.x)}, {yName, numbers(t.y)}};
}

// A series that grows past this many points is thinned in place.
constexpr size_t kCompactAt = 1 << 20;

}  // namespace

Series Thin(const Series& s, size_t columns) {
  const size_t n = s.size();
  // Each column can give up to four points, so at or below 4 x columns thinning has nothing to
  // gain. Zero columns also means no thinning, which keeps columns - 1 below from wrapping around.
  if (columns == 0 || n <= 4 * columns) return s;
  const double x0 = s.x.front();
  const double span = s.x.back() - x0;
  Series out;
  out.x.reserve(4 * columns);
  out.y.reserve(4 * columns);
  size_t i = 0;
  while (i < n) {
    // The column is the point's share of the x span. With x from 0 to 1000 and 10 columns, 250
    // falls in column 2, while 1000 gives 10 and is clamped to 9. When all x are equal the span is
    // 0 and everything shares column 0, avoiding a division by zero.
    const size_t col =
        span > 0 ? std::min(columns - 1, size_t((s.x[i] - x0) / span * double(columns))) : 0;
    size_t first = i, last = i, lo = i, hi = i;
    // As x is in order, a column is one unbroken run of points, so a single pass finds it. The
    // inner loop stops at the first point of the next column and leaves i there for the outer
    // loop. The strict comparisons keep the earliest of equal extremes.
    for (++i; i < n; ++i) {
      const size_t c =
          span > 0 ? std::min(columns - 1, size_t((s.x[i] - x0) / span * double(columns))) : 0;
      if (c != col) break;
      last = i;
      if (s.y[i] < s.y[lo]) lo = i;
      if (s.y[i] > s.y[hi]) hi = i;
    }
    size_t keep[4] = {first, lo, hi, last};
    // The smallest and largest y can come in either order, and one point may fill several roles.
    // Sorting the indices restores the order of x and puts duplicates side by side, where the loop
    // skips them: 7, 9, 7, 12 becomes 7, 9, 12.
    std::sort(keep, keep + 4);
    for (size_t k = 0; k < 4; ++k) {
      if (k > 0 && keep[k] == keep[k - 1]) continue;
      out.x.push_back(s.x[keep[k]]);
      out.y.push_back(s.y[keep[k]]);
    }
  }
  return out;
}

PageData::PageData(PageInfo info) : info_(std::move(info)) {}

void PageData::compact(Series& s) {
  // At 1048576 points the series is thinned to 65536 columns, so at most 262144 points remain. At
  // least 786432 more must arrive before the next pass, which keeps the cost per event low.
  if (s.size() >= kCompactAt) s = Thin(s, kCompactAt / 16);
}

void PageData::phase(std::string_view name, double atMs) {
  phases_.emplace_back(std::string(name), atMs);
}

void PageData::packet(const analysis::PacketEvent& e) {
  // Updated before the type is looked at, so messages that are neither audio nor video also move
  // the time that rate and anomaly events are stamped with.
  lastArrival_ = std::max(lastArrival_, e.arrivalMs);
  analysis::Track t;
  if (e.type == "audio") {
    t = analysis::Track::kAudio;
  } else if (e.type == "video") {
    t = analysis::Track::kVideo;
  } else {
    return;
  }
  TrackData& d = track(t);
  d.pacing.x.push_back(e.arrivalMs);
  d.pacing.y.push_back(double(e.dts));
  compact(d.pacing);
  if (!e.lagMs) return;  // not a coded frame

  d.lag.x.push_back(e.arrivalMs);
  d.lag.y.push_back(*e.lagMs);
  d.lastLag = *e.lagMs;
  compact(d.lag);
  if (d.lastFrame) {
    // An arrival earlier than the previous one counts as a gap of 0, since a negative value must
    // not be converted to size_t. A gap of 33 ms lands in bin 6 (30 to 35 ms), and from 1000 ms on
    // everything lands in bin 200, the last.
    const double gap = std::max(0.0, e.arrivalMs - *d.lastFrame);
    const size_t bin = std::min(kIntervalBins - 1, size_t(gap / kIntervalBinMs));
    ++d.intervals[bin];
  }
  d.lastFrame = e.arrivalMs;
  // Set once, by the first coded frame of whichever track comes first, so both tracks share one
  // reference point.
  if (!diagonal_) diagonal_.emplace(e.arrivalMs, double(e.dts));

  if (e.keyframeIntervalMs) {
    keyframes_.x.push_back(e.arrivalMs);
    keyframes_.y.push_back(*e.keyframeIntervalMs);
    compact(keyframes_);
  }
}

void PageData::rate(const analysis::RateEvent& e) {
  TrackData& d = track(e.track);
  // The rate event is stamped with the latest arrival seen by packet(), so events must be passed
  // on in the order they occur.
  d.fps.x.push_back(lastArrival_);
  d.fps.y.push_back(double(e.fps));
  d.bitrate.x.push_back(lastArrival_);
  d.bitrate.y.push_back(double(e.bitrate));
  compact(d.fps);
  compact(d.bitrate);
}

void PageData::stall(const analysis::StallEvent& e) {
  // Stalls and anomalies cannot be thinned like a series, so once the list holds kCompactAt
  // entries later ones are dropped.
  if (stalls_.size() < kCompactAt) stalls_.push_back(e);
}

void PageData::anomaly(const analysis::AnomalyEvent& e) {
  if (anomalies_.size() < kCompactAt)
    anomalies_.push_back({e, lastArrival_, track(e.track).lastLag});
}

void PageData::summary(const analysis::Summary& s, std::string_view end, int exitStatus) {
  // Kept as text. A non-empty summary_ also tells json() that the run is over, which ends the
  // reporting of open silences.
  summary_ = analysis::SummaryJson(s, end, exitStatus);
}

// Reads all the collected data and takes no lock itself, so PageWriter calls it with the mutex
// held. The stored series stay whole, because thinning works on copies.
std::string PageData::json(std::optional<double> nowMs, size_t columns) const {
  Json j;
  j["version"] = info_.version;
  j["url"] = info_.url;
  j["transport"] = info_.transport;
  j["started"] = info_.started;
  j["updated_ms"] = round3(lastArrival_);
  j["written_ms"] = round3(nowMs.value_or(lastArrival_));
  for (const auto& [name, d] : {std::pair{"audio", &audio_}, std::pair{"video", &video_}}) {
    j["pacing"][name] = series(d->pacing, columns, "dts");
    j["lag"][name] = series(d->lag, columns, "lag");
    // fps and bitrate come in pairs at one time: thinned alike only when short, so both
    // keep every point (a run's rate lines stay far below the thinning's threshold).
    const Series fps = Thin(d->fps, columns), bitrate = Thin(d->bitrate, columns);
    if (fps.size() == bitrate.size()) {
      j["rates"][name] = {
          {"t", numbers(fps.x)}, {"fps", numbers(fps.y)}, {"bitrate", numbers(bitrate.y)}};
    } else {
      j["rates"][name] = {
          {"t", numbers(d->fps.x)}, {"fps", numbers(d->fps.y)}, {"bitrate", numbers(d->bitrate.y)}};
    }
    j["intervals"][name] = d->intervals;
  }
  j["intervals"]["bin_ms"] = kIntervalBinMs;
  j["keyframes"] = series(keyframes_, columns, "interval");
  j["diagonal"] =
      diagonal_ ? Json{{"t", round3(diagonal_->first)}, {"dts", diagonal_->second}} : Json(nullptr);
  j["phases"] = Json::array();
  for (const auto& [name, at] : phases_)
    j["phases"].push_back({{"name", name}, {"at_ms", round3(at)}});
  j["stalls"] = Json::array();
  for (const auto& s : stalls_) {
    j["stalls"].push_back({{"track", analysis::TrackName(s.track)},
                           {"at_ms", round3(s.atMs)},
                           {"gap_ms", round3(s.gapMs)}});
  }
  // A silence still going on when the page is written: the stall it becomes if it ends.
  // At the end the analysis itself says which silence was a stall.
  j["silence"] = Json::array();
  for (const auto& [name, d] : {std::pair{"video", &video_}, std::pair{"audio", &audio_}}) {
    // An open silence needs a time of writing, a run without a summary yet and at least one coded
    // frame on the track. With the last frame at 12000, now 13500 and a limit of 1000, the entry
    // starts at 12000 with a gap of 1500.
    if (!nowMs || !summary_.empty() || !d->lastFrame) continue;
    const double gap = *nowMs - *d->lastFrame;
    if (gap > info_.stallMs) {
      j["silence"].push_back(
          {{"track", name}, {"at_ms", round3(*d->lastFrame)}, {"gap_ms", round3(gap)}});
    }
  }
  j["anomalies"] = Json::array();
  for (const auto& a : anomalies_) {
    Json o{{"kind", analysis::AnomalyName(a.e.kind)},
           {"track", analysis::TrackName(a.e.track)},
           {"dts", a.e.dts},
           {"at_ms", round3(a.atMs)},
           {"lag_ms", round3(a.lagMs)}};
    if (a.e.prevDts) o["prev_dts"] = *a.e.prevDts;
    j["anomalies"].push_back(std::move(o));
  }
  j["summary"] = summary_.empty() ? Json(nullptr) : Json::parse(summary_);
  // The replace handler puts U+FFFD in place of invalid UTF-8, for example in a URL. The default
  // handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string RenderPage(std::string_view dataJson) {
  std::string out;
  // The 64 spare bytes cover escaping: each '<' grows from one byte to six, so twelve of them fit
  // without another allocation.
  out.reserve(kPageHead.size() + dataJson.size() + kPageTail.size() + 64);
  out += kPageHead;
  // Inside a script element "</script" or "<!--" would end or change it: a '<' can only
  // stand inside a JSON string, where \u003c means the same.
  for (char c : dataJson) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  out += kPageTail;
  return out;
}

std::optional<std::string> WriteAtomically(const std::string& path, std::string_view text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The same folder means the same file system in the usual case, which rename needs. The process
  // id keeps two processes from sharing a temporary file: "out/run.html" in process 42 gives
  // "out/.run.html.42.tmp".
  const std::string tmp = dir + "." + base + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + tmp + ": " + std::strerror(errno);
  size_t done = 0;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // what is done. A return of 0 sets no errno and is reported as EIO, which also keeps the loop
  // from spinning.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlink, as either may overwrite errno.
      const std::string err = "cannot write " + tmp + ": " + std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so the old page is not replaced until
  // close has succeeded.
  if (::close(fd) != 0) {
    const std::string err = "cannot write " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return std::nullopt;
}

PageWriter::PageWriter(std::string path, PageInfo info, Now now, double periodMs, Written written)
    : PageData(std::move(info)),
      path_(std::move(path)),
      now_(std::move(now)),
      period_(periodMs),
      written_(std::move(written)),
      thread_([this] { run(); }) {}

// Joins the thread before the members it uses are destroyed. No last page is written here; that
// takes finish().
PageWriter::~PageWriter() { stop(); }

void PageWriter::stop() {
  {
    // The flag changes under the mutex, so the writer cannot miss it between testing the condition
    // and going to sleep. A second call, such as the destructor's after finish(), finds nothing to
    // join.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Rewrites once per period on the steady clock, the first a period after the start.
void PageWriter::run() {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Returns true only when stopped, and false when the period has passed. The condition is
      // tested before sleeping, so a stop that arrives during a write ends the loop on the next
      // round.
      if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
    }
    // Called after the lock's scope has closed, because write() takes the same non-recursive
    // mutex. now_ and written_ both run on this thread.
    const auto error = write(now_());
    if (written_) written_(error);
    // After a late wake-up or a slow write the count starts again from now rather than
    // catching up with a burst of writes.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    // With a period of 5000 and a rewrite due at 10000, finishing at 10200 leaves the next at
    // 15000. Finishing at 17000 moves it to 22000.
    if (next < now) next = now + period;
  }
}

// This and the four overrides below hold the mutex for the base class's update, so json() never
// sees a half-added point. The qualified call is needed, as a plain one would call itself.
void PageWriter::phase(std::string_view name, double atMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  PageData::phase(name, atMs);
}
void PageWriter::packet(const analysis::PacketEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  PageData::packet(e);
}
void PageWriter::rate(const analysis::RateEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  PageData::rate(e);
}
void PageWriter::stall(const analysis::StallEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  PageData::stall(e);
}
void PageWriter::anomaly(const analysis::AnomalyEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  PageData::anomaly(e);
}

std::optional<std::string> PageWriter::finish(const analysis::Summary& s, std::string_view end,
                                              int exitStatus, double nowMs) {
  stop();  // no rewrite can come after the last page
  // summary() takes no lock, so it has to come after stop() has joined the thread that reads the
  // same data.
  summary(s, end, exitStatus);
  return write(nowMs);
}

// Takes the data under the lock, renders and writes without it.
std::optional<std::string> PageWriter::write(std::optional<double> nowMs) {
  std::string data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data = json(nowMs);
  }
  auto error = WriteAtomically(path_, RenderPage(data));
  ++writes_;
  return error;
}

}  // namespace pacelens::page
