// The comparison of two playouts of one stream, frame by frame: the reference (the
// origin, say) and another (an edge, a relay, a transmuxer). No I/O and no clock: each
// coded frame comes in with its arrival time (milliseconds on one clock for both), and
// out come the matches with their delay, the frames only one side had, the timestamp
// offset between the two and its changes.
//
//   compare::Matcher m(&listener);
//   m.frame(Side::kReference, KeyOf(frame), arrivalMs);   // every coded frame of each side
//   m.frame(Side::kThis, KeyOf(frame), arrivalMs);
//   m.tick(nowMs);                                        // ages out what waits too long
//   m.ended(Side::kThis);                                 // finishes once the other is as far
//   m.finish();                                           // the run's end
//   compare::Figures f = m.figures();
//
// Two frames match when their type is the same, their payload is the same (size and a
// 64-bit hash of the codec payload: the FLV and Enhanced header bytes, which servers
// rewrite, are left out) and their dts are the same once the offset between the two
// sides is taken off. The offset comes from the first keyframes whose payloads match, at
// whatever dts; a later keyframe that matches only at another offset changes it. Audio
// frames stand in for keyframes until either side has shown video (a stream without
// video), and only with a payload that no other frame waiting on either side has
// (silence repeats).
// Frames that carry the probe mark match by their counter alone.
//
// What counts, per track: from the first frame that both sides delivered on until the
// last one. A frame that one side had before the other joined, or after the other
// ended, is neither matched nor missing. A frame counts as one side's only as soon as a
// later frame of its track has matched (each side delivers a track in order), or once
// it has waited longer than the window (30 s), whatever comes later. A track that
// one side never delivers while the other track matches counts on the other track's
// span. Memory is bounded: at most the window's frames per side, and at most maxFrames.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "tools/pacelens/analysis/e2e.h"
#include "tools/pacelens/frame/frame.h"

namespace pacelens::compare {

enum class Side : uint8_t { kReference, kThis };

// A coded audio or video frame as the comparison sees it.
struct FrameKey {
  uint8_t type = 0;  // flv::kTagAudio or flv::kTagVideo
  uint32_t dts = 0;
  bool keyframe = false;
  uint32_t size = 0;            // bytes of codec payload
  uint64_t hash = 0;            // Hash64 over the payload of each coded track, in order
  std::optional<uint64_t> seq;  // the probe mark's counter
};

// The key of a coded frame; none for anything else (headers, metadata, commands).
std::optional<FrameKey> KeyOf(const MediaFrame& frame);

struct Limits {
  double windowMs = 30000;
  size_t maxFrames = 16384;  // per side: 30 s of a fast stream, well past any live one
};

// When and where the offset was found or changed: the reference frame's dts, and this
// side's dts minus the reference's.
struct OffsetChange {
  uint32_t dts = 0;
  int64_t offsetMs = 0;
};

struct DelayStats {
  double min = 0, p50 = 0, p95 = 0, max = 0, last = 0;
};

// A series of delays: its percentiles in bounded memory, and the latest.
class DelaySeries {
 public:
  void add(double ms) {
    histogram_.add(ms);
    last_ = ms;
  }
  // Unset before the first delay.
  std::optional<DelayStats> stats() const;

 private:
  analysis::LatencyHistogram histogram_;
  double last_ = 0;
};

// The changes kept for the summary (all are counted and reported as they happen).
inline constexpr size_t kKeptOffsetChanges = 100;

struct Figures {
  int64_t matched = 0;
  int64_t onlyInReference = 0;              // missing here
  int64_t onlyInThis = 0;                   // extra here: repeats, or frames the reference lacked
  std::optional<int64_t> dtsOffsetMs;       // unset before the first match of keyframes
  std::vector<OffsetChange> offsetChanges;  // the first kKeptOffsetChanges, the first finding
                                            // included
  int64_t offsetChangeCount = 0;            // all of them, the first finding included
  std::optional<DelayStats> delayMs;        // this side's arrival minus the reference's
};

// What happens, as it happens. Calls come from the thread that drives the Matcher.
class Listener {
 public:
  virtual ~Listener() = default;
  // A frame of both sides: this side's arrival minus the reference's.
  virtual void matched(uint8_t type, uint32_t referenceDts, double delayMs) {}
  // A frame only one side had, with its dts on that side.
  virtual void only(Side side, uint8_t type, uint32_t dts) {}
  virtual void offsetChanged(const OffsetChange& change) {}
};

class Matcher {
 public:
  explicit Matcher(Listener* listener = nullptr, Limits limits = {});

  // A coded frame of one side, in the order that side delivered it. Ignored after finish.
  void frame(Side side, const FrameKey& key, double arrivalMs);
  // Time passes without a frame: what has waited longer than the window counts.
  void tick(double nowMs);
  // One side delivers no more. The comparison finishes once the other has come as far
  // (its latest dts of each track the ended side delivered, on one timeline, at or past
  // that side's latest), at once when the two never matched, or at finish.
  void ended(Side side);
  // The comparison ends: what still waits is counted if the other side got past it, and
  // nothing comes after. Once; later calls do nothing.
  void finish();
  bool finished() const { return finished_; }

  Figures figures() const;

 private:
  struct Entry {
    FrameKey key;
    double arrivalMs = 0;
    uint64_t index = 0;  // the frame's place in its side's order
    bool done = false;   // matched or counted: skipped, dropped when at the front
  };
  // The matched frames' places in their side's order, per track.
  struct Span {
    std::optional<uint64_t> first, last;
    void add(uint64_t index);
  };
  struct SideState {
    std::deque<Entry> waiting;
    uint64_t next = 0;
    std::array<Span, 2> tracks;  // audio, video
    Span any;
    std::array<std::optional<uint32_t>, 2> lastDts;  // the latest delivered, per track
    bool ended = false;
  };

  SideState& side(Side s) { return s == Side::kReference ? ref_ : this_; }
  const SideState& side(Side s) const { return s == Side::kReference ? ref_ : this_; }
  void add(Side s, const FrameKey& key, double arrivalMs);
  // Whether side s has come as far as the other, which has ended (see ended).
  bool cameAsFar(Side s) const;
  static size_t trackOf(const FrameKey& k);
  // Whether the frame can find or change the offset.
  bool anchor(const FrameKey& k) const;
  // Whether y on the other side matches x at the current offset.
  bool sameFrame(Side xSide, const FrameKey& x, const FrameKey& y) const;
  // this dts minus reference dts, the shorter way round the 32-bit wrap.
  static int64_t offsetOf(Side xSide, const FrameKey& x, const FrameKey& y);
  Entry* findMatch(Side xSide, const FrameKey& x);
  Entry* findAnchor(Side xSide, const FrameKey& x);
  void match(Side xSide, const Entry& x, Entry& y);
  void setOffset(int64_t offset, uint32_t referenceDts);
  // Matches what waits on both sides at the (new) offset.
  void rescan();
  // The frame leaves its window unmatched: counts or not (see the header).
  void leave(Side s, Entry& e, bool atEnd);
  // A frame of the track matched at matchedIndex: what waits before it on that side leaves.
  void settle(Side s, size_t track, uint64_t matchedIndex);
  void expire(Side s, double nowMs);

  Listener* listener_;
  Listener none_;
  Limits limits_;
  SideState ref_, this_;
  bool videoSeen_ = false;
  bool finished_ = false;
  std::optional<int64_t> offset_;
  int64_t matched_ = 0, onlyInReference_ = 0, onlyInThis_ = 0;
  std::vector<OffsetChange> changes_;
  int64_t changeCount_ = 0;
  DelaySeries delay_;
};

}  // namespace pacelens::compare
