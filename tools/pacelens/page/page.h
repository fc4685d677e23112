// The report page: one self-contained HTML file with the charts of a run (pacing, lag,
// rates, intervals, start-up, summary). The page collects what the charts need from the
// analysis events, thins long runs to what a screen can show, and embeds it as JSON
// beside the chart library's script and style, inlined at build time: the page opens
// offline and makes no request.
//
//   page::PageWriter page(path, info, now);
//   analysis fan-out -> page (a Sink), from the thread that plays;
//   page.finish(summary, end, exitStatus, nowMs) once at the end.
//
// The file is rewritten atomically (a temporary file in the same folder, then a rename)
// every few seconds while playing, whether or not anything arrives, and once more at the
// end, so a browser tab can be reloaded during a long run, never sees half a page, and
// shows a stall while it lasts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"

namespace pacelens::page {

// What the page says about the run besides its events.
struct PageInfo {
  std::string url;        // sanitised for showing (analysis::SanitizeUrl)
  std::string transport;  // as in the JSON start event
  std::string version;    // the tool's version, e.g. "0.1.4"
  std::string started;    // wall-clock start of the run, ISO 8601 UTC
  double stallMs = 1000;  // a frame gap above this is a stall (--stall-ms)
};

// A series of points in order of x.
struct Series {
  std::vector<double> x;
  std::vector<double> y;
  size_t size() const { return x.size(); }
};

// The points of s that keep its shape on a screen `columns` pixels wide: in each column
// of x its first and last point and the points with the smallest and largest y, in their
// order. A series of at most 4 x columns points comes back whole.
Series Thin(const Series& s, size_t columns);

// The width in columns the page's data is thinned to: wider than a chart is drawn (about
// 600 pixels in a 1280-pixel window).
inline constexpr size_t kColumns = 800;
// Frame arrival intervals are counted in bins of this width, up to kIntervalBins bins;
// the last bin counts every longer interval.
inline constexpr double kIntervalBinMs = 5;
inline constexpr size_t kIntervalBins = 201;

// Collects the events of one run for the page.
class PageData : public analysis::Sink {
 public:
  explicit PageData(PageInfo info);

  void phase(std::string_view name, double atMs) override;
  void packet(const analysis::PacketEvent& e) override;
  void rate(const analysis::RateEvent& e) override;
  void stall(const analysis::StallEvent& e) override;
  void anomaly(const analysis::AnomalyEvent& e) override;
  // The end of the run: the summary as in the JSON summary event.
  void summary(const analysis::Summary& s, std::string_view end, int exitStatus);

  // The page's data as one JSON text, each series thinned to `columns`. nowMs is the
  // time of writing: while playing, a track silent for longer than a stall shows as an
  // open stall up to it ("silence").
  std::string json(std::optional<double> nowMs = std::nullopt, size_t columns = kColumns) const;

 private:
  struct TrackData {
    Series pacing;  // arrival -> dts, every audio or video message
    Series lag;     // arrival -> lag, coded frames
    Series fps;     // arrival of the message that closed the window -> fps
    Series bitrate;
    std::vector<int64_t> intervals = std::vector<int64_t>(kIntervalBins, 0);
    std::optional<double> lastFrame;  // arrival of the last coded frame
    double lastLag = 0;
  };
  struct Anomaly {
    analysis::AnomalyEvent e;
    double atMs = 0;
    double lagMs = 0;
  };
  TrackData& track(analysis::Track t) { return t == analysis::Track::kAudio ? audio_ : video_; }
  // Keeps a series that grows without end within bounds; the extremes stay.
  static void compact(Series& s);

  PageInfo info_;
  TrackData audio_, video_;
  Series keyframes_;  // arrival -> interval since the previous keyframe (dts)
  std::optional<std::pair<double, double>> diagonal_;  // the first frame: arrival, dts
  double lastArrival_ = 0;
  std::vector<std::pair<std::string, double>> phases_;
  std::vector<analysis::StallEvent> stalls_;
  std::vector<Anomaly> anomalies_;
  std::string summary_;  // the summary event's JSON text, empty until the end
};

// The HTML page around data (a JSON text).
std::string RenderPage(std::string_view dataJson);

// Replaces the file at path with text: writes a temporary file in the same folder and
// renames it over path, so a reader sees the old page or the new one, never a part.
// Returns the error text on failure.
std::optional<std::string> WriteAtomically(const std::string& path, std::string_view text);

// The page of one run, written to a file while it plays and at the end. Events come from
// the thread that plays; a thread of the writer's own rewrites the page once per period
// from its start, also while nothing arrives. It holds the lock only to take the page's
// data; the page is rendered and written outside it, so the events wait for no disk.
class PageWriter : public PageData {
 public:
  // The time now, in milliseconds since the start of the run.
  using Now = std::function<double()>;
  // Called on the writer's thread after each rewrite while playing, with its error.
  using Written = std::function<void(const std::optional<std::string>& error)>;

  PageWriter(std::string path, PageInfo info, Now now, double periodMs = 5000,
             Written written = nullptr);
  ~PageWriter() override;
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  void phase(std::string_view name, double atMs) override;
  void packet(const analysis::PacketEvent& e) override;
  void rate(const analysis::RateEvent& e) override;
  void stall(const analysis::StallEvent& e) override;
  void anomaly(const analysis::AnomalyEvent& e) override;

  // Stops the rewrites and writes the last page, with the summary, as of nowMs. Returns
  // the error text of a failed write.
  std::optional<std::string> finish(const analysis::Summary& s, std::string_view end,
                                    int exitStatus, double nowMs);
  // Writes done so far (failed ones too), the last page's included.
  int writes() const { return writes_.load(); }

 private:
  void run();
  std::optional<std::string> write(std::optional<double> nowMs);
  void stop();

  std::string path_;
  Now now_;
  std::chrono::duration<double, std::milli> period_;
  Written written_;
  std::mutex mutex_;  // guards the page's data and stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> writes_{0};
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace pacelens::page
