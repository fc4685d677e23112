/*
 * Turns phases and parsed messages into per-track counters, a media clock and a stream of events.
 * A message goes from packet() to media(), which does the header checks and passes coded messages
 * on to frame() for the clock, lag, stall and skew work. Anomalies, stalls and timestamp offsets
 * found on the way are queued in members, and media() sends them once the packet events are out.
 * Counters grow as things are found, so summary() just copies state; finish() has to run first for
 * the duration to reach the end of the run.
 */
#include "tools/pacelens/analysis/analysis.h"

#include <cmath>

#include "utils/hash.h"

namespace pacelens::analysis {

namespace {

// Indexed by the value of AnomalyKind, so the order here must follow the enum. A kind added there
// needs its name at the same position and a larger kAnomalyKinds, which also sizes the per-track
// counters.
constexpr std::array<std::string_view, kAnomalyKinds> kAnomalyNames = {
    "dts_backwards",
    "dts_duplicate",
    "dts_jump",
    "pts_before_dts",
    "frame_before_sequence_header",
    "sequence_header_changed",
    "timestamp_wrap",
    "av_skew",
};

// Codecs whose frames cannot be decoded without a configuration record sent first.
bool needsSequenceHeader(bool video, uint32_t codec) {
  // A codec may be given as a legacy FLV id or as a FourCC, so both forms are listed.
  if (video) {
    return codec == flv::kVideoCodecAvc || codec == flv::kVideoCodecHevc ||
           codec == flv::kFourCCAvc || codec == flv::kFourCCHevc || codec == flv::kFourCCVvc ||
           codec == flv::kFourCCAv1 || codec == flv::kFourCCVp9;
  }
  return codec == flv::kSoundFormatAac || codec == flv::kSoundFormatOpus ||
         codec == flv::kFourCCAac || codec == flv::kFourCCOpus || codec == flv::kFourCCFlac;
}

// Enough to tell a changed configuration from a repeated one.
uint64_t digest(std::span<const uint8_t> data) { return Hash64(data); }

}  // namespace

std::string_view TrackName(Track track) { return track == Track::kAudio ? "audio" : "video"; }

std::string_view AnomalyName(AnomalyKind kind) { return kAnomalyNames[size_t(kind)]; }

std::optional<AnomalyKind> AnomalyFromName(std::string_view name) {
  for (size_t i = 0; i < kAnomalyKinds; ++i) {
    if (kAnomalyNames[i] == name) return AnomalyKind(i);
  }
  return std::nullopt;
}

void Analysis::Running::add(double v) {
  // The first value has to set both bounds: against the initial 0, a series starting at 40 would
  // keep a minimum of 0.
  if (n == 0 || v < min) min = v;
  if (n == 0 || v > max) max = v;
  sum += v;
  ++n;
}

std::optional<MinMeanMax> Analysis::Running::get() const {
  if (n == 0) return std::nullopt;
  return MinMeanMax{min, sum / double(n), max};
}

// Without a sink, events go to none_, whose handlers do nothing, so the rest of the class calls
// sink_ without checking for null.
Analysis::Analysis(Settings settings, Sink* sink)
    : settings_(settings), sink_(sink ? sink : &none_) {
  audio_.track = Track::kAudio;
  video_.track = Track::kVideo;
}

void Analysis::phase(std::string_view name, double atMs) {
  lastMs_ = std::max(lastMs_, atMs);
  bool found = false;
  // A repeated phase is updated in place, so it keeps its position in the list while its time
  // moves on.
  for (auto& [n, at] : phases_) {
    if (n == name) {
      at = atMs;
      found = true;
    }
  }
  if (!found) phases_.emplace_back(std::string(name), atMs);
  sink_->phase(name, atMs);
}

void Analysis::packet(const AVPacket& pkt, double arrivalMs, uint64_t arrivalRealtimeUs) {
  ParseFrame(pkt, frame_);
  packet(frame_, arrivalMs, arrivalRealtimeUs);
}

void Analysis::packet(const MediaFrame& f, double arrivalMs, uint64_t arrivalRealtimeUs) {
  lastMs_ = std::max(lastMs_, arrivalMs);
  // Set before the ignore settings are looked at, so a message of an ignored track or metadata can
  // be the first packet too.
  if (!firstPacket_) firstPacket_ = arrivalMs;
  if (f.audio()) {
    if (!settings_.ignoreAudio) media(audio_, f, arrivalMs, arrivalRealtimeUs);
    return;
  }
  if (f.video()) {
    if (!settings_.ignoreVideo) media(video_, f, arrivalMs, arrivalRealtimeUs);
    return;
  }
  PacketEvent e;
  e.type = flv::TagTypeName(f.type);
  e.dts = f.dts;
  e.pts = f.dts;
  e.size = f.size;
  e.arrivalMs = arrivalMs;
  sink_->packet(e);
}

void Analysis::media(TrackState& st, const MediaFrame& f, double arrivalMs,
                     uint64_t arrivalRealtimeUs) {
  const bool video = st.track == Track::kVideo;
  const uint32_t ts = f.dts;
  st.count++;
  st.bytes += f.size;

  // The text report's rate window, counted the same way (see report.h).
  RateWindow& w = st.window;
  if (w.start == 0) w.start = ts;
  // The unsigned difference survives the 32-bit wrap: from 0xFFFFFF00 to 0x2E8 it is 256 + 744 =
  // 1000, which closes the window. A step backwards gives a huge difference and closes it as well.
  if (uint32_t(ts - w.start) >= 1000) {
    sink_->rate(RateEvent{st.track, w.frames, w.bytes * 8});
    w = RateWindow{};
  }
  w.frames++;
  w.bytes += f.size;

  const flv::MediaTag& tag = f.media;
  for (const flv::MediaTrack& t : tag.tracks) {
    HeaderState& h = st.headers[t.id];
    if (t.sequenceHeader) {
      const uint64_t d = digest(t.payload);
      // Compared before h is overwritten below, because the anomaly also carries the previous
      // header's dts. A repeated identical header just refreshes that dts.
      if (h.seen && d != h.digest) {
        anomaly(st, {AnomalyKind::kSequenceHeaderChanged, st.track, ts, h.dts, {}, {}});
      }
      h = HeaderState{true, h.frameBeforeReported, d, ts};
    } else if (t.kind == flv::PacketKind::kCodedFrames) {
      if (!h.seen && !h.frameBeforeReported && needsSequenceHeader(video, t.codec)) {
        h.frameBeforeReported = true;
        std::optional<uint32_t> prev;
        // frame() has not run for this message yet, so lastDts is still the previous frame's. On
        // the track's first coded frame there is none and prev stays unset.
        if (st.started) prev = st.lastDts;
        anomaly(st, {AnomalyKind::kFrameBeforeSequenceHeader, st.track, ts, prev, {}, {}});
      }
    }
  }

  PacketEvent e;
  e.type = video ? "video" : "audio";
  e.dts = ts;
  e.pts = ts;
  e.size = f.size;
  e.arrivalMs = arrivalMs;
  if (f.coded()) {
    e.lagMs =
        frame(st, ts, f.compositionTime(), f.keyframe(), f.size, arrivalMs, e.keyframeIntervalMs);
    e.jitterMs = st.jitter.ms();
  }
  if (f.mark) {
    // Must come before the totals are read, so that lost, duplicated and reordered on this event
    // already include this frame.
    const E2eFrame m = e2e_.frame(*f.mark, ts, arrivalRealtimeUs);
    e.seq = f.mark->seq;
    e.e2eMs = m.e2eMs;
    e.e2eLost = e2e_.lost();
    e.e2eDuplicated = e2e_.duplicated();
    e.e2eReordered = e2e_.reordered();
    if (m.dtsOffsetChangedMs)
      pendingDtsOffset_ = DtsOffsetEvent{f.mark->seq, ts, *m.dtsOffsetChangedMs};
  }
  if (tag.tracks.empty()) {
    sink_->packet(e);
  } else {
    for (const flv::MediaTrack& t : tag.tracks) {
      // Computed in 64 bits so that it can go below zero: dts 0 with a composition time of -40
      // gives -40, not a value near 2^32.
      e.pts = int64_t(ts) + t.compositionTime;
      e.keyframe = t.keyframe;
      e.codec = flv::CodecName(video, t.codec);
      if (tag.multitrack) {
        e.size = uint32_t(t.data.size());
        e.track = t.id;
      }
      sink_->packet(e);
      e.firstOfMessage = false;
      // The interval belongs to the message, so later tracks must not repeat it; a consumer adding
      // up events would count it twice. Lag and jitter do stay on the later events.
      e.keyframeIntervalMs.reset();
    }
  }
  if (pendingDtsOffset_) sink_->dtsOffset(*pendingDtsOffset_);
  pendingDtsOffset_.reset();
  if (pendingStall_) sink_->stall(*pendingStall_);
  pendingStall_.reset();
  for (const AnomalyEvent& a : pendingAnomalies_) sink_->anomaly(a);
  pendingAnomalies_.clear();
}

double Analysis::frame(TrackState& st, uint32_t dts, int32_t compositionTime, bool keyframe,
                       uint32_t length, double arrivalMs, std::optional<double>& interval) {
  const bool video = st.track == Track::kVideo;
  st.frames++;
  double step = 0;
  // The first coded frame is the reference for the rest: it sets the arrival and dts baselines,
  // takes no step and leaves the media clock at 0.
  if (!st.started) {
    st.started = true;
    st.firstArrival = arrivalMs;
    st.unwrappedDts = dts;
    (video ? firstVideo_ : firstAudio_) = arrivalMs;
  } else {
    const int32_t d = DtsStep(st.lastDts, dts);
    const AnomalyEvent at{AnomalyKind::kDtsBackwards, st.track, dts, st.lastDts, {}, {}};
    auto report = [&](AnomalyKind kind) {
      AnomalyEvent e = at;
      e.kind = kind;
      anomaly(st, e);
    };
    if (d < 0) {
      report(AnomalyKind::kDtsBackwards);
    } else if (d == 0) {
      // Audio may repeat a dts: players place audio by its sample count, and a publisher
      // with a coarse clock stamps several short frames alike. Video may not: two
      // pictures cannot show at one instant.
      if (video) report(AnomalyKind::kDtsDuplicate);
    } else if (d > settings_.jumpMs) {
      // The limit itself is still an ordinary step: with the default, 1000 advances the clock and
      // 1001 is a jump that leaves step at 0.
      report(AnomalyKind::kDtsJump);
    } else {
      step = d;
    }
    // Checked apart from the step's own verdict, so one frame can report a wrap together with a
    // jump or a backwards step.
    if (Wraps(settings_.wrap, st.lastDts, dts)) report(AnomalyKind::kTimestampWrap);
    const double gap = arrivalMs - st.lastArrival;
    // Must run before lastArrival is updated below, since stall() records it as the start of the
    // gap.
    if (gap > settings_.stallMs) stall(st, gap);
    st.jitter.next(gap, step);
    // Takes the raw step, unlike the media clock: going from 1000 to 6000 moves unwrappedDts by
    // 5000 and media by 0. Skew thus compares where the tracks really stand.
    st.unwrappedDts += d;
    st.media += step;
    st.prevDts = st.lastDts;
  }
  st.lastDts = dts;
  st.lastArrival = arrivalMs;
  if (video && compositionTime < 0) {
    AnomalyEvent e{AnomalyKind::kPtsBeforeDts,     st.track, dts, {},
                   int64_t(dts) + compositionTime, {}};
    if (st.frames > 1) e.prevDts = st.prevDts;
    anomaly(st, e);
  }

  const double sinceFirst = arrivalMs - st.firstArrival;
  // Positive when the media falls behind the wall clock, negative when the server sends ahead:
  // 2000 ms of media within 50 ms gives -1950.
  const double lag = sinceFirst - st.media;
  if (st.frames == 1 || lag < st.lagMin) st.lagMin = lag;
  if (st.frames == 1 || lag > st.lagMax) st.lagMax = lag;
  st.lagLast = lag;
  // Overwritten by each frame inside the window, so the last one to arrive in time leaves the
  // final value.
  if (sinceFirst <= kBurstWindowMs) st.burst = st.media;

  // Whole seconds of media time: a frame in a later second closes the one being counted
  // (and any second in between without a frame, as seconds of none).
  const int64_t second = int64_t(std::floor(st.media / 1000));
  // With second at 0 and media at 3100, second 0 is closed with its counts, seconds 1 and 2 are
  // added as 0, and counting goes on in second 3. The current frame is added afterwards, so it
  // belongs to the new second.
  if (second > st.second) {
    st.fps.add(double(st.secondFrames));
    st.bitrate.add(double(st.secondBytes) * 8);
    for (int64_t s = st.second + 1; s < second; ++s) {
      st.fps.add(0);
      st.bitrate.add(0);
    }
    st.second = second;
    st.secondFrames = 0;
    st.secondBytes = 0;
  }
  st.secondFrames++;
  st.secondBytes += length;

  if (video && keyframe) {
    if (!firstKeyframe_) firstKeyframe_ = arrivalMs;
    if (const std::optional<int64_t> ms = st.keyframes.next(dts)) {
      interval = double(*ms);
      st.keyframeIntervals.add(*interval);
    }
  }
  skew();
  return lag;
}

// Reported once when the skew passes the limit, on the track that leads, and again only
// after it has come back under.
void Analysis::skew() {
  if (!audio_.started || !video_.started) return;
  // Positive when audio leads. Audio at 5200 and video at 4000 give 1200, over the default limit,
  // and the anomaly goes to audio.
  const int64_t diff = audio_.unwrappedDts - video_.unwrappedDts;
  const double skewMs = double(diff < 0 ? -diff : diff);
  if (skewMs <= settings_.skewMs) {
    skewed_ = false;
    return;
  }
  if (skewed_) return;
  skewed_ = true;
  TrackState& lead = diff > 0 ? audio_ : video_;
  AnomalyEvent e{AnomalyKind::kAvSkew, lead.track, lead.lastDts, {}, {}, skewMs};
  if (lead.frames > 1) e.prevDts = lead.prevDts;
  anomaly(lead, e);
}

void Analysis::stall(TrackState& st, double gapMs) {
  st.stallCount++;
  st.stallTotal += gapMs;
  st.stallLongest = std::max(st.stallLongest, gapMs);
  // One slot is enough: a message reaches frame() at most once, and the slot is emptied before the
  // next stall can be stored.
  pendingStall_ = StallEvent{st.track, st.lastArrival, gapMs};
}

void Analysis::anomaly(TrackState& st, AnomalyEvent e) {
  st.anomalies[size_t(e.kind)]++;
  pendingAnomalies_.push_back(e);
}

void Analysis::finish(double endMs, bool trailingStall) {
  // An end time earlier than the last phase or packet is raised to it, so the duration cannot
  // shrink.
  endMs_ = std::max(endMs, lastMs_);
  lastMs_ = endMs_;
  if (!trailingStall) return;
  for (TrackState* st : {&audio_, &video_}) {
    if (!st->started) continue;
    const double gap = endMs_ - st->lastArrival;
    if (gap > settings_.stallMs) {
      stall(*st, gap);
      // Sent at once, as no further message will flush the queue, and cleared so that the video
      // track starts with an empty slot.
      sink_->stall(*pendingStall_);
      pendingStall_.reset();
    }
  }
}

TrackSummary Analysis::trackSummary(const TrackState& st) const {
  TrackSummary s;
  s.count = st.count;
  s.bytes = st.bytes;
  s.frames = st.frames;
  s.fps = st.fps.get();
  s.bitrate = st.bitrate.get();
  s.keyframeIntervalMs = st.keyframeIntervals.get();
  if (st.started) {
    s.burstMs = st.burst;
    const double wall = st.lastArrival - st.firstArrival;
    // With a single frame, or all frames arriving at the same time, the wall time is 0 and speed
    // stays unset. 5000 ms of media over 4000 ms gives 1.25.
    if (wall > 0) s.speed = st.media / wall;
    s.lagMs = LagStats{st.lagMin, st.lagMax, st.lagLast};
  }
  s.jitterMs = st.jitter.ms();
  s.stallCount = st.stallCount;
  s.stallTotalMs = st.stallTotal;
  s.stallLongestMs = st.stallLongest;
  s.anomalies = st.anomalies;
  return s;
}

Summary Analysis::summary() const {
  Summary s;
  s.durationMs = lastMs_;
  s.phases = phases_;
  s.firstPacketMs = firstPacket_;
  s.firstAudioMs = firstAudio_;
  s.firstVideoMs = firstVideo_;
  s.firstKeyframeMs = firstKeyframe_;
  s.audio = trackSummary(audio_);
  s.video = trackSummary(video_);
  s.e2e = e2e_.summary();
  return s;
}

}  // namespace pacelens::analysis
