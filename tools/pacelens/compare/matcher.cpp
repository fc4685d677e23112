#include "tools/pacelens/compare/matcher.h"

#include "protocol/flv/codec.h"
#include "utils/hash.h"

namespace pacelens::compare {

namespace {

Side otherSide(Side s) { return s == Side::kReference ? Side::kThis : Side::kReference; }

}  // namespace

std::optional<FrameKey> KeyOf(const MediaFrame& frame) {
  if ((!frame.audio() && !frame.video()) || !frame.coded()) return std::nullopt;
  FrameKey k;
  k.type = frame.type;
  k.dts = frame.dts;
  k.keyframe = frame.keyframe();
  for (const flv::MediaTrack& t : frame.media.tracks) {
    if (t.kind != flv::PacketKind::kCodedFrames || t.sequenceHeader) continue;
    k.size += uint32_t(t.payload.size());
    k.hash = Hash64(t.payload, k.hash);
  }
  if (frame.mark) k.seq = frame.mark->seq;
  return k;
}

std::optional<DelayStats> DelaySeries::stats() const {
  if (histogram_.count() == 0) return std::nullopt;
  const analysis::LatencyStats s = histogram_.stats();
  return DelayStats{s.min, s.p50, s.p95, s.max, last_};
}

void Matcher::Span::add(uint64_t index) {
  if (!first || index < *first) first = index;
  if (!last || index > *last) last = index;
}

Matcher::Matcher(Listener* listener, Limits limits)
    : listener_(listener ? listener : &none_), limits_(limits) {}

size_t Matcher::trackOf(const FrameKey& k) { return k.type == flv::kTagVideo ? 1 : 0; }

bool Matcher::anchor(const FrameKey& k) const {
  if (k.type == flv::kTagVideo) return k.keyframe;
  return !videoSeen_;
}

int64_t Matcher::offsetOf(Side xSide, const FrameKey& x, const FrameKey& y) {
  const FrameKey& ref = xSide == Side::kReference ? x : y;
  const FrameKey& other = xSide == Side::kReference ? y : x;
  return DtsStep(ref.dts, other.dts);
}

bool Matcher::sameFrame(Side xSide, const FrameKey& x, const FrameKey& y) const {
  if (x.type != y.type || x.seq.has_value() != y.seq.has_value()) return false;
  if (x.seq) return *x.seq == *y.seq;  // the counter says which frame it is
  return offset_ && x.size == y.size && x.hash == y.hash && offsetOf(xSide, x, y) == *offset_;
}

Matcher::Entry* Matcher::findMatch(Side xSide, const FrameKey& x) {
  for (Entry& y : side(otherSide(xSide)).waiting) {
    if (!y.done && sameFrame(xSide, x, y.key)) return &y;
  }
  return nullptr;
}

// The oldest waiting frame of the other side with the same payload, at any dts. Audio
// takes only a payload that no other frame waiting on either side has: silent frames
// repeat, and one side's window may not reach back to the other's copy.
Matcher::Entry* Matcher::findAnchor(Side xSide, const FrameKey& x) {
  auto samePayload = [&](const Entry& y) {
    return !y.done && !y.key.seq && y.key.type == x.type && y.key.size == x.size &&
           y.key.hash == x.hash && anchor(y.key);
  };
  Entry* found = nullptr;
  for (Entry& y : side(otherSide(xSide)).waiting) {
    if (!samePayload(y)) continue;
    if (x.type == flv::kTagVideo) return &y;
    if (found) return nullptr;
    found = &y;
  }
  if (!found) return nullptr;
  for (const Entry& y : side(xSide).waiting) {
    if (samePayload(y)) return nullptr;
  }
  return found;
}

void Matcher::frame(Side s, const FrameKey& key, double arrivalMs) {
  if (finished_ || side(s).ended) return;
  add(s, key, arrivalMs);
  if (side(otherSide(s)).ended && cameAsFar(s)) finish();
}

void Matcher::ended(Side s) {
  side(s).ended = true;
  if (side(otherSide(s)).ended || cameAsFar(otherSide(s))) finish();
}

bool Matcher::cameAsFar(Side s) const {
  if (!offset_) return true;  // never matched: nothing to wait for
  const SideState& ahead = side(otherSide(s));
  const SideState& st = side(s);
  // On the reference's timeline.
  auto onReference = [&](Side of, uint32_t dts) {
    return of == Side::kReference ? dts : uint32_t(dts - uint32_t(*offset_));
  };
  for (size_t t = 0; t < 2; ++t) {
    if (!ahead.lastDts[t]) continue;
    if (!st.lastDts[t]) return false;
    if (DtsStep(onReference(otherSide(s), *ahead.lastDts[t]), onReference(s, *st.lastDts[t])) < 0) {
      return false;
    }
  }
  return true;
}

void Matcher::add(Side s, const FrameKey& key, double arrivalMs) {
  tick(arrivalMs);
  if (key.type == flv::kTagVideo) videoSeen_ = true;
  SideState& st = side(s);
  st.lastDts[trackOf(key)] = key.dts;
  Entry x{key, arrivalMs, st.next++, false};

  Entry* y = findMatch(s, key);
  // A marked keyframe says the offset as well as a payload does; a keyframe that matches
  // only at another dts (or before any offset) moves it.
  const bool marked = y && key.seq && key.type == flv::kTagVideo && key.keyframe;
  if (!y && !key.seq && anchor(key)) y = findAnchor(s, key);
  if (y && (marked || !key.seq) && (!offset_ || *offset_ != offsetOf(s, key, y->key))) {
    setOffset(offsetOf(s, key, y->key), s == Side::kReference ? key.dts : y->key.dts);
    // What waited for the offset matches first, in order: this match then settles only
    // what is left before it.
    rescan();
  }
  if (y && !y->done) {
    match(s, x, *y);
    return;
  }
  while (!st.waiting.empty() && st.waiting.front().done) st.waiting.pop_front();
  if (st.waiting.size() >= limits_.maxFrames) {
    leave(s, st.waiting.front(), false);
    st.waiting.pop_front();
  }
  st.waiting.push_back(x);
}

void Matcher::match(Side xSide, const Entry& x, Entry& y) {
  y.done = true;
  const Entry& ref = xSide == Side::kReference ? x : y;
  const Entry& other = xSide == Side::kReference ? y : x;
  const size_t t = trackOf(x.key);
  ref_.tracks[t].add(ref.index);
  ref_.any.add(ref.index);
  this_.tracks[t].add(other.index);
  this_.any.add(other.index);
  settle(Side::kReference, t, ref.index);
  settle(Side::kThis, t, other.index);
  const double delay = other.arrivalMs - ref.arrivalMs;
  matched_++;
  delay_.add(delay);
  listener_->matched(x.key.type, ref.key.dts, delay);
}

void Matcher::setOffset(int64_t offset, uint32_t referenceDts) {
  if (offset_ && *offset_ == offset) return;
  offset_ = offset;
  const OffsetChange change{referenceDts, offset};
  changeCount_++;
  if (changes_.size() < kKeptOffsetChanges) changes_.push_back(change);
  listener_->offsetChanged(change);
}

void Matcher::rescan() {
  for (Entry& x : ref_.waiting) {
    if (x.done) continue;
    if (Entry* y = findMatch(Side::kReference, x.key)) {
      x.done = true;
      match(Side::kReference, x, *y);
    }
  }
}

// A track's frames come in order on each side: what waits on one side from before a frame
// that has now matched will not come on the other.
void Matcher::settle(Side s, size_t track, uint64_t matchedIndex) {
  for (Entry& e : side(s).waiting) {
    if (e.index >= matchedIndex) break;
    if (!e.done && trackOf(e.key) == track) leave(s, e, false);
  }
}

void Matcher::leave(Side s, Entry& e, bool atEnd) {
  e.done = true;
  const SideState& st = side(s);
  // The span of its track, or where the track never matched, the span of the other.
  const Span& span = st.tracks[trackOf(e.key)].first ? st.tracks[trackOf(e.key)] : st.any;
  if (!span.first || e.index < *span.first) return;  // before the other side joined
  if (atEnd && e.index > *span.last) return;         // after the other side ended
  (s == Side::kReference ? onlyInReference_ : onlyInThis_)++;
  listener_->only(s, e.key.type, e.key.dts);
}

void Matcher::expire(Side s, double nowMs) {
  std::deque<Entry>& waiting = side(s).waiting;
  while (!waiting.empty()) {
    Entry& e = waiting.front();
    if (!e.done) {
      if (nowMs - e.arrivalMs <= limits_.windowMs) break;
      leave(s, e, false);
    }
    waiting.pop_front();
  }
}

void Matcher::tick(double nowMs) {
  if (finished_) return;
  expire(Side::kReference, nowMs);
  expire(Side::kThis, nowMs);
}

void Matcher::finish() {
  if (finished_) return;
  finished_ = true;
  for (Side s : {Side::kReference, Side::kThis}) {
    for (Entry& e : side(s).waiting) {
      if (!e.done) leave(s, e, true);
    }
    side(s).waiting.clear();
  }
}

Figures Matcher::figures() const {
  Figures f;
  f.matched = matched_;
  f.onlyInReference = onlyInReference_;
  f.onlyInThis = onlyInThis_;
  f.dtsOffsetMs = offset_;
  f.offsetChanges = changes_;
  f.offsetChangeCount = changeCount_;
  f.delayMs = delay_.stats();
  return f;
}

}  // namespace pacelens::compare
