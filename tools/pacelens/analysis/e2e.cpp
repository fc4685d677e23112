#include "tools/pacelens/analysis/e2e.h"

#include <algorithm>
#include <cmath>

namespace pacelens::analysis {

namespace {

constexpr double kZeroMs = 0.01;  // the smallest magnitude told from zero
constexpr double kGrowth = 1.01;
constexpr size_t kBuckets = 2400;  // up to 0.01 ms * 1.01^2400, beyond any delay

}  // namespace

size_t LatencyHistogram::bucket(double magnitude) {
  const double i = std::floor(std::log(magnitude / kZeroMs) / std::log(kGrowth));
  return std::min(kBuckets - 1, size_t(std::max(0.0, i)));
}

double LatencyHistogram::middle(size_t bucket) {
  return kZeroMs * std::pow(kGrowth, double(bucket) + 0.5);
}

void LatencyHistogram::add(double ms) {
  if (positive_.empty()) {
    positive_.assign(kBuckets, 0);
    negative_.assign(kBuckets, 0);
  }
  if (std::fabs(ms) < kZeroMs) {
    zero_++;
  } else {
    (ms > 0 ? positive_ : negative_)[bucket(std::fabs(ms))]++;
  }
  min_ = n_ == 0 ? ms : std::min(min_, ms);
  max_ = n_ == 0 ? ms : std::max(max_, ms);
  sum_ += ms;
  n_++;
}

double LatencyHistogram::percentile(double q) const {
  if (n_ == 0) return 0;
  const int64_t rank = std::max<int64_t>(1, int64_t(std::ceil(q * double(n_))));
  int64_t seen = 0;
  auto reaches = [&](int64_t count) {
    seen += count;
    return seen >= rank;
  };
  // A bucket's middle (a pow) only for the bucket the rank falls in.
  for (size_t i = kBuckets; i-- > 0;) {
    if (reaches(negative_[i])) return std::clamp(-middle(i), min_, max_);
  }
  if (reaches(zero_)) return std::clamp(0.0, min_, max_);
  for (size_t i = 0; i < kBuckets; ++i) {
    if (reaches(positive_[i])) return std::clamp(middle(i), min_, max_);
  }
  return max_;
}

LatencyStats LatencyHistogram::stats() const {
  return {min_, percentile(0.5),           percentile(0.95), percentile(0.99),
          max_, n_ ? sum_ / double(n_) : 0};
}

E2eFrame E2e::frame(const flv::ProbeMark& mark, uint32_t dts, uint64_t arrivalUs) {
  E2eFrame out;
  s_.frames++;
  if (arrivalUs != 0) {
    out.e2eMs = (double(int64_t(arrivalUs - mark.sendUs))) / 1000;
    latency_.add(*out.e2eMs);
  }

  const uint64_t seq = mark.seq;
  if (!started_ || (seq < highest_ && highest_ - seq >= kE2eWindow)) {
    if (!started_) {
      s_.joinSeq = seq;
      if (out.e2eMs)
        s_.joinBehindFrames = int64_t(std::floor(std::max(0.0, *out.e2eMs) / kProbeFrameMs));
    }
    started_ = true;
    seen_.reset();
    base_ = highest_ = seq;
    seen_.set(seq % kE2eWindow);
  } else if (seq > highest_) {
    s_.lost += int64_t(seq - highest_ - 1);
    // The counters passed over leave the window's slots they take up.
    if (seq - highest_ >= kE2eWindow) {
      seen_.reset();
    } else {
      for (uint64_t c = highest_ + 1; c < seq; ++c) seen_.reset(c % kE2eWindow);
    }
    highest_ = seq;
    seen_.set(seq % kE2eWindow);
  } else if (seq < base_) {
    s_.reordered++;  // never counted as lost: counting began after it
  } else if (seen_.test(seq % kE2eWindow)) {
    s_.duplicated++;
  } else {
    s_.reordered++;
    s_.lost--;  // counted in its gap
    seen_.set(seq % kE2eWindow);
  }

  // The rewrite: the play dts minus the publisher's, n * 40 ms, as a signed 32-bit step.
  const int64_t offset = int32_t(dts - uint32_t(seq * uint64_t(kProbeFrameMs)));
  if (!dtsOffset_ || *dtsOffset_ != offset) out.dtsOffsetChangedMs = offset;
  dtsOffset_ = offset;
  s_.dtsOffsetMs = offset;
  return out;
}

std::optional<E2eSummary> E2e::summary() const {
  if (!started_) return std::nullopt;
  E2eSummary s = s_;
  if (latency_.count() > 0) s.latencyMs = latency_.stats();
  return s;
}

}  // namespace pacelens::analysis
