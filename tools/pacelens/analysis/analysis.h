// The stream analysis: how a server paces what it sends, how fast playback starts and
// what goes wrong in the timestamps. No I/O and no clock inside: the entry hands in each
// phase and each packet with its time (milliseconds since the start of the run, from the
// monotonic clock), and the analysis gives events through a Sink and, at the end, a
// Summary. Tests feed it synthetic timelines.
//
//   analysis::Analysis a(settings, &sink);
//   a.phase("connect", 1.2);
//   a.packet(pkt, 15.7);              // for every packet, in order of arrival
//   a.finish(9000.0, trailingStall);  // once, at the end of the run
//   analysis::Summary s = a.summary();
//
// Frames and headers: every audio and video message counts in count and bytes, but only
// coded frames are frames. Sequence headers, end-of-sequence tags, metadata and command
// frames do not move a track's clock, so a sequence header sent at timestamp 0 before a
// cached GOP that starts at 10 s does not read as a 10 s burst.
//
// Each track keeps a media clock: the sum of its ordinary dts steps. A step backwards,
// a repeated dts or a jump larger than the jump limit advances it by nothing (each is
// reported as an anomaly), so a publisher that restarts its timestamps does not turn
// lag, speed and the per-second rates into nonsense.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/base/base.h"
#include "protocol/flv/codec.h"
#include "tools/pacelens/analysis/e2e.h"
#include "tools/pacelens/frame/frame.h"

namespace pacelens::analysis {

enum class Track : uint8_t { kAudio, kVideo };
// "audio" or "video".
std::string_view TrackName(Track track);

enum class AnomalyKind : uint8_t {
  kDtsBackwards,               // a frame's dts is below the previous frame's
  kDtsDuplicate,               // a video frame repeats the previous dts
  kDtsJump,                    // a forward step larger than the jump limit
  kPtsBeforeDts,               // a negative composition time
  kFrameBeforeSequenceHeader,  // a coded frame of a codec that needs a configuration
                               // record, before any (once per track)
  kSequenceHeaderChanged,      // a sequence header whose record differs from the last one
  kTimestampWrap,              // the 32-bit timestamp wraps, or RTMP crosses 0xFFFFFF into extended
                               // timestamps
  kAvSkew,  // the latest audio and video dts are further apart than the skew limit
};
inline constexpr size_t kAnomalyKinds = 8;
// "dts_backwards", "dts_duplicate", ... as in the events.
std::string_view AnomalyName(AnomalyKind kind);
std::optional<AnomalyKind> AnomalyFromName(std::string_view name);

struct Settings {
  double stallMs = 1000;  // a frame gap above this is a stall (--stall-ms)
  double jumpMs = 1000;   // a forward dts step above this is a jump (--jump-ms)
  double skewMs = 1000;   // audio and video further apart than this are skewed (--skew-ms)
  TimestampWrap wrap = TimestampWrap::k32Bit;  // the transport's rule (see transports.h)
  bool ignoreAudio = false;                    // -an: audio is neither reported nor analysed
  bool ignoreVideo = false;                    // -vn
};

// One line of the report as data. A multitrack message gives one event per track, with
// the track's id and size.
struct PacketEvent {
  std::string_view type;  // "audio", "video", "metadata" or "unknown"
  uint32_t dts = 0;
  int64_t pts = 0;  // dts plus the composition time, not wrapped
  uint32_t size = 0;
  bool keyframe = false;
  double arrivalMs = 0;
  std::optional<double> lagMs;  // coded frames only
  std::string_view codec;       // empty when unknown
  int track = -1;               // the track id of a multitrack message, else -1
  bool firstOfMessage = true;   // false for a multitrack message's later tracks
  // Set on the first event of a coded video keyframe that is one interval after the
  // previous keyframe (KeyframeInterval).
  std::optional<double> keyframeIntervalMs;
  // The track's RFC 3550 jitter after this frame (Jitter), from its second coded frame.
  std::optional<double> jitterMs;
  // A video frame with the probe mark: its counter, and its age at arrival (the wall
  // clock at arrival minus the send time) when the arrival's wall clock time is known.
  std::optional<uint64_t> seq;
  std::optional<double> e2eMs;
  // With seq: the stream's lost, duplicated and reordered marked frames so far (E2e).
  int64_t e2eLost = 0;
  int64_t e2eDuplicated = 0;
  int64_t e2eReordered = 0;
};

// The server's timestamp rewrite of marked frames (see e2e.h), when first seen and
// whenever it changes: the play dts minus the dts the publisher gave the frame.
struct DtsOffsetEvent {
  uint64_t seq = 0;
  uint32_t dts = 0;
  int64_t offsetMs = 0;
};

// The text report's rate window as numbers: the same count, and the bits of the window
// without the text's rounding.
struct RateEvent {
  Track track = Track::kAudio;
  int64_t fps = 0;
  uint64_t bitrate = 0;
};

struct StallEvent {
  Track track = Track::kAudio;
  double atMs = 0;   // arrival of the last frame before the gap
  double gapMs = 0;  // time until the next frame, or until the end of the run
};

struct AnomalyEvent {
  AnomalyKind kind = AnomalyKind::kDtsBackwards;
  Track track = Track::kAudio;
  uint32_t dts = 0;
  std::optional<uint32_t> prevDts;  // the previous frame's dts (the previous sequence
                                    // header's for kSequenceHeaderChanged)
  std::optional<int64_t> pts;       // kPtsBeforeDts
  std::optional<double> skewMs;     // kAvSkew: how far apart audio and video are
};

// Receives the events in the order they happen. All calls come from the thread that
// drives the Analysis.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void phase(std::string_view name, double atMs) {}
  virtual void packet(const PacketEvent& e) {}
  virtual void rate(const RateEvent& e) {}
  virtual void stall(const StallEvent& e) {}
  virtual void anomaly(const AnomalyEvent& e) {}
  virtual void dtsOffset(const DtsOffsetEvent& e) {}
};

struct MinMeanMax {
  double min = 0;
  double mean = 0;
  double max = 0;
};

struct LagStats {
  double min = 0;
  double max = 0;
  double last = 0;
};

struct TrackSummary {
  int64_t count = 0;   // audio or video messages, headers included
  uint64_t bytes = 0;  // their lengths
  int64_t frames = 0;  // coded frames
  // Over whole seconds of media time (the last, partial second is left out); unset
  // until a whole second has passed. bitrate in bits per second.
  std::optional<MinMeanMax> fps;
  std::optional<MinMeanMax> bitrate;
  // Between consecutive keyframes, by dts; unset below two keyframes.
  std::optional<MinMeanMax> keyframeIntervalMs;
  std::optional<double> burstMs;  // media time delivered within 250 ms of the first frame
  std::optional<double> speed;    // media time / wall time since the first frame
  std::optional<LagStats> lagMs;
  std::optional<double> jitterMs;  // RFC 3550 interarrival jitter
  int64_t stallCount = 0;
  double stallTotalMs = 0;
  double stallLongestMs = 0;
  std::array<int64_t, kAnomalyKinds> anomalies{};
};

struct Summary {
  double durationMs = 0;
  std::vector<std::pair<std::string, double>> phases;  // in the order first reached
  std::optional<double> firstPacketMs;                 // any packet
  std::optional<double> firstAudioMs;                  // the first coded audio frame
  std::optional<double> firstVideoMs;                  // the first coded video frame
  std::optional<double> firstKeyframeMs;               // the first video keyframe
  TrackSummary audio;
  TrackSummary video;
  std::optional<E2eSummary> e2e;  // only when frames with the probe mark arrived

  const TrackSummary& track(Track t) const { return t == Track::kAudio ? audio : video; }
};

// The window within which the delivered media time counts as the start burst.
inline constexpr double kBurstWindowMs = 250;

class Analysis {
 public:
  explicit Analysis(Settings settings = {}, Sink* sink = nullptr);

  // A phase of opening completed. A phase reached again (after a redirect) keeps its
  // latest time.
  void phase(std::string_view name, double atMs);
  // One message as the transport delivered it, parsed once (ParseFrame). A frame with
  // the probe mark also needs the wall clock at its arrival (microseconds since the
  // Unix epoch) for its age; 0 leaves the age out.
  void packet(const MediaFrame& frame, double arrivalMs, uint64_t arrivalRealtimeUs = 0);
  // The same from the packet: parses it into a frame of the analysis's own.
  void packet(const AVPacket& pkt, double arrivalMs, uint64_t arrivalRealtimeUs = 0);
  // The end of the run. With trailingStall, a track silent for longer than the stall
  // limit before the end gets one more stall, up to endMs: a run that broke off or hit
  // a limit while the server said nothing. A server that ended the stream passes false:
  // its silence before the close is the end, not a stall.
  void finish(double endMs, bool trailingStall);

  Summary summary() const;

 private:
  // A sequence header seen on one track id: a digest of its record and its dts.
  struct HeaderState {
    bool seen = false;
    bool frameBeforeReported = false;
    uint64_t digest = 0;
    uint32_t dts = 0;
  };
  // The text report's once-a-second rate window.
  struct RateWindow {
    uint32_t start = 0;  // 0 means not set
    int64_t frames = 0;
    uint64_t bytes = 0;
  };
  // Running minimum, sum and maximum of a series.
  struct Running {
    int64_t n = 0;
    double sum = 0;
    double min = 0;
    double max = 0;
    void add(double v);
    std::optional<MinMeanMax> get() const;
  };
  struct TrackState {
    Track track = Track::kAudio;
    int64_t count = 0;
    uint64_t bytes = 0;
    int64_t frames = 0;
    RateWindow window;
    std::array<HeaderState, flv::kMaxTracks> headers{};

    bool started = false;  // a coded frame arrived
    double firstArrival = 0;
    double lastArrival = 0;
    uint32_t lastDts = 0;      // raw
    uint32_t prevDts = 0;      // raw, the frame before lastDts
    int64_t unwrappedDts = 0;  // lastDts with 32-bit wraps undone
    double media = 0;          // the media clock
    double burst = 0;
    double lagMin = 0, lagMax = 0, lagLast = 0;
    Jitter jitter;

    int64_t second = 0;  // the media second being counted
    int64_t secondFrames = 0;
    uint64_t secondBytes = 0;
    Running fps, bitrate;  // one value per whole media second

    KeyframeInterval keyframes;
    Running keyframeIntervals;

    int64_t stallCount = 0;
    double stallTotal = 0, stallLongest = 0;
    std::array<int64_t, kAnomalyKinds> anomalies{};
  };

  void media(TrackState& st, const MediaFrame& f, double arrivalMs, uint64_t arrivalRealtimeUs);
  // Returns the frame's lag; sets interval to the keyframe interval it closes.
  double frame(TrackState& st, uint32_t dts, int32_t compositionTime, bool keyframe,
               uint32_t length, double arrivalMs, std::optional<double>& interval);
  void stall(TrackState& st, double gapMs);
  void anomaly(TrackState& st, AnomalyEvent e);
  void skew();
  TrackSummary trackSummary(const TrackState& st) const;

  Settings settings_;
  Sink* sink_;
  Sink none_;
  TrackState audio_;
  TrackState video_;
  bool skewed_ = false;
  double endMs_ = 0;
  double lastMs_ = 0;
  std::vector<std::pair<std::string, double>> phases_;
  std::optional<double> firstPacket_, firstAudio_, firstVideo_, firstKeyframe_;
  MediaFrame frame_;  // packet(AVPacket): reused for every message

  // Anomalies and stalls of the message being handled, sent after its packet events.
  std::vector<AnomalyEvent> pendingAnomalies_;
  std::optional<StallEvent> pendingStall_;
  std::optional<DtsOffsetEvent> pendingDtsOffset_;
  E2e e2e_;
};

}  // namespace pacelens::analysis
