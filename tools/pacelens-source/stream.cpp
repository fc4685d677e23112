#include "tools/pacelens-source/stream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "protocol/base/base.h"
#include "protocol/flv/flv.h"
#include "utils/format.h"
#include "utils/io.h"

namespace pacelens::source {

namespace {

// MSB-first bit writer with the Exp-Golomb codes of H.264.
class Bits {
 public:
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(uint32_t v) {
    const uint32_t code = v + 1;
    const int len = std::bit_width(code);
    put(0, len - 1);
    put(code, len);
  }
  void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
  // rbsp_trailing_bits: a stop bit and zeros to the byte boundary.
  void trailing() {
    bit(1);
    while (used_ != 0) bit(0);
  }
  void align() {
    while (used_ != 0) bit(0);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void bit(uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// NAL unit from a header byte and an RBSP: emulation prevention keeps the payload from
// ever holding a start code.
std::vector<uint8_t> nal(uint8_t header, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out{header};
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

constexpr int kMbWidth = (kWidth + 15) / 16;    // 40
constexpr int kMbHeight = (kHeight + 15) / 16;  // 23 (368 rows, 8 cropped)
constexpr int kMbCount = kMbWidth * kMbHeight;
constexpr int kLog2MaxFrameNum = 4;
constexpr int kLog2MaxPocLsb = 8;  // a GOP's 50 frames take POC 0 to 98
constexpr uint8_t kProfileHigh = 100;
constexpr uint8_t kLevel30 = 30;

std::vector<uint8_t> sps() {
  Bits b;
  b.put(kProfileHigh, 8);
  b.put(0, 8);  // constraint flags
  b.put(kLevel30, 8);
  b.ue(0);      // seq_parameter_set_id
  b.ue(1);      // chroma_format_idc 4:2:0
  b.ue(0);      // bit_depth_luma_minus8
  b.ue(0);      // bit_depth_chroma_minus8
  b.put(0, 1);  // qpprime_y_zero_transform_bypass_flag
  b.put(0, 1);  // seq_scaling_matrix_present_flag
  b.ue(kLog2MaxFrameNum - 4);
  b.ue(0);  // pic_order_cnt_type 0: each slice gives its display position
  b.ue(kLog2MaxPocLsb - 4);
  b.ue(1);      // max_num_ref_frames
  b.put(0, 1);  // gaps_in_frame_num_value_allowed_flag
  b.ue(kMbWidth - 1);
  b.ue(kMbHeight - 1);
  b.put(1, 1);  // frame_mbs_only_flag
  b.put(1, 1);  // direct_8x8_inference_flag
  b.put(1, 1);  // frame_cropping_flag: 368 -> 360 rows
  b.ue(0);
  b.ue(0);
  b.ue(0);
  b.ue((kMbHeight * 16 - kHeight) / 2);
  b.put(1, 1);    // vui_parameters_present_flag
  b.put(0, 1);    // aspect_ratio_info_present_flag
  b.put(0, 1);    // overscan_info_present_flag
  b.put(0, 1);    // video_signal_type_present_flag
  b.put(0, 1);    // chroma_loc_info_present_flag
  b.put(1, 1);    // timing_info_present_flag: 25 frames a second
  b.put(1, 32);   // num_units_in_tick
  b.put(50, 32);  // time_scale (two ticks a frame)
  b.put(1, 1);    // fixed_frame_rate_flag
  b.put(0, 1);    // nal_hrd_parameters_present_flag
  b.put(0, 1);    // vcl_hrd_parameters_present_flag
  b.put(0, 1);    // pic_struct_present_flag
  b.put(1, 1);    // bitstream_restriction_flag
  b.put(1, 1);    // motion_vectors_over_pic_boundaries_flag
  b.ue(0);        // max_bytes_per_pic_denom
  b.ue(0);        // max_bits_per_mb_denom
  b.ue(16);       // log2_max_mv_length_horizontal
  b.ue(16);       // log2_max_mv_length_vertical
  b.ue(2);        // max_num_reorder_frames: the two B frames
  b.ue(3);        // max_dec_frame_buffering
  b.trailing();
  return nal(0x67, b.bytes());
}

std::vector<uint8_t> pps() {
  Bits b;
  b.ue(0);      // pic_parameter_set_id
  b.ue(0);      // seq_parameter_set_id
  b.put(0, 1);  // entropy_coding_mode_flag: CAVLC
  b.put(0, 1);  // bottom_field_pic_order_in_frame_present_flag
  b.ue(0);      // num_slice_groups_minus1
  b.ue(0);      // num_ref_idx_l0_default_active_minus1
  b.ue(0);      // num_ref_idx_l1_default_active_minus1
  b.put(0, 1);  // weighted_pred_flag
  b.put(0, 2);  // weighted_bipred_idc
  b.se(0);      // pic_init_qp_minus26
  b.se(0);      // pic_init_qs_minus26
  b.se(0);      // chroma_qp_index_offset
  b.put(0, 1);  // deblocking_filter_control_present_flag
  b.put(0, 1);  // constrained_intra_pred_flag
  b.put(0, 1);  // redundant_pic_cnt_present_flag
  b.trailing();
  return nal(0x68, b.bytes());
}

// A mid-grey IDR picture: every macroblock I_16x16 with DC prediction and no residual.
std::vector<uint8_t> idrSlice(uint32_t idrPicId) {
  Bits b;
  b.ue(0);                     // first_mb_in_slice
  b.ue(7);                     // slice_type: I, all slices
  b.ue(0);                     // pic_parameter_set_id
  b.put(0, kLog2MaxFrameNum);  // frame_num
  b.ue(idrPicId % 2);
  b.put(0, kLog2MaxPocLsb);  // pic_order_cnt_lsb
  b.put(0, 1);               // no_output_of_prior_pics_flag
  b.put(0, 1);               // long_term_reference_flag
  b.se(0);                   // slice_qp_delta
  for (int i = 0; i < kMbCount; ++i) {
    b.ue(3);      // mb_type I_16x16_2_0_0: DC, no coded blocks
    b.ue(0);      // intra_chroma_pred_mode DC
    b.se(0);      // mb_qp_delta
    b.put(1, 1);  // coeff_token of the DC block: no coefficients
  }
  b.trailing();
  return nal(0x65, b.bytes());
}

// A P picture that repeats its reference: every macroblock skipped. The frames shown
// between two references are coded the same way, as non-reference pictures, so the
// decoder reorders them by their picture order count as it would real B frames.
std::vector<uint8_t> pSlice(uint32_t frameNum, uint32_t display, bool reference) {
  Bits b;
  b.ue(0);  // first_mb_in_slice
  b.ue(5);  // slice_type: P, all slices
  b.ue(0);  // pic_parameter_set_id
  b.put(frameNum % (1u << kLog2MaxFrameNum), kLog2MaxFrameNum);
  b.put(2 * display % (1u << kLog2MaxPocLsb), kLog2MaxPocLsb);  // pic_order_cnt_lsb
  b.put(0, 1);                                                  // num_ref_idx_active_override_flag
  b.put(0, 1);                                                  // ref_pic_list_modification_flag_l0
  if (reference) b.put(0, 1);  // adaptive_ref_pic_marking_mode_flag
  b.se(0);                     // slice_qp_delta
  b.ue(kMbCount);              // mb_skip_run
  b.trailing();
  return nal(reference ? 0x41 : 0x01, b.bytes());
}

void putLengthPrefixed(std::vector<uint8_t>& out, const std::vector<uint8_t>& unit) {
  const uint32_t n = uint32_t(unit.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), unit.begin(), unit.end());
}

// Filler data (NAL type 12) to give a frame the size of real video: decoders skip it.
std::vector<uint8_t> filler(size_t bytes) {
  std::vector<uint8_t> unit(bytes + 2, 0xFF);
  unit.front() = 0x0C;
  unit.back() = 0x80;
  return unit;
}

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// Scene complexity drifts between 70% and 130% over a 10-second cycle.
uint32_t scaled(uint32_t size, uint32_t n) {
  const uint32_t phase = n % 250;
  const uint32_t tri = phase < 125 ? phase : 250 - phase;  // 0..125
  return size * (70 + tri * 60 / 125) / 100;
}

void putU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void putAmfString(std::vector<uint8_t>& out, std::string_view s) {
  putU16(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void putAmfNumber(std::vector<uint8_t>& out, double d) {
  out.push_back(0x00);
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(bits >> (8 * i)));
}

// A tag body: the FLV codec header bytes, then the payload.
std::vector<uint8_t> withHeader(std::initializer_list<uint8_t> header,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body(header.size() + payload.size());
  std::copy(header.begin(), header.end(), body.begin());
  std::copy(payload.begin(), payload.end(), body.begin() + long(header.size()));
  return body;
}

// The silent AAC-LC channel pair element of one stereo frame (43 bits), as an
// encoder writes it for digital silence.
constexpr uint8_t kSilentCpe[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
constexpr int kSilentCpeBits = 43;

}  // namespace

std::vector<uint8_t> AvcConfig() {
  const std::vector<uint8_t> s = sps(), p = pps();
  // AVCDecoderConfigurationRecord: version, profile, compatibility, level, 4-byte NAL
  // lengths, one SPS, one PPS, then the High profile fields (4:2:0, 8-bit).
  std::vector<uint8_t> c{1, s[1], s[2], s[3], 0xFF, 0xE1};
  putU16(c, s.size());
  c.insert(c.end(), s.begin(), s.end());
  c.push_back(1);
  putU16(c, p.size());
  c.insert(c.end(), p.begin(), p.end());
  c.insert(c.end(), {0xFD, 0xF8, 0xF8, 0x00});
  return c;
}

std::vector<uint8_t> AacConfig() {
  // AudioSpecificConfig: object type 2 (LC), frequency index 4 (44100), 2 channels.
  return {0x12, 0x10};
}

std::vector<uint8_t> MetaData(double durationSeconds) {
  std::vector<uint8_t> m{0x02};
  putAmfString(m, "onMetaData");
  struct Field {
    const char* name;
    double number;
    bool isBool = false;
  };
  const Field fields[] = {
      {"duration", durationSeconds},
      {"width", kWidth},
      {"height", kHeight},
      {"videodatarate", 1000},
      {"framerate", 1000.0 / kFrameMs},
      {"videocodecid", 7},
      {"audiodatarate", 64},
      {"audiosamplerate", kSampleRate},
      {"audiosamplesize", 16},
      {"stereo", 1, true},
      {"audiocodecid", 10},
  };
  m.push_back(0x08);  // ECMA array
  const uint32_t count = std::size(fields) + 1;
  m.insert(m.end(),
           {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)});
  for (const Field& f : fields) {
    putAmfString(m, f.name);
    if (f.isBool) {
      m.push_back(0x01);
      m.push_back(f.number != 0);
    } else {
      putAmfNumber(m, f.number);
    }
  }
  putAmfString(m, "encoder");
  m.push_back(0x02);
  putAmfString(m, "pacelens-source");
  m.insert(m.end(), {0x00, 0x00, 0x09});
  return m;
}

// Decoding order within a 50-frame closed GOP: the keyframe, then groups of a P frame
// and the two B frames shown before it (I0 P3 B1 B2 P6 B4 B5 ...), and a last P frame.
// The composition offset is how far the frame is shown after it is decoded, plus the
// 80 ms that the two B frames delay the output.
Tag GeneratedVideo(uint32_t n) {
  const uint32_t k = n % kGopFrames;
  uint32_t display = k;
  bool bFrame = false;
  if (k > 0 && k < kGopFrames - 1) {
    const uint32_t g = (k - 1) / 3, r = (k - 1) % 3;
    display = r == 0 ? 3 * g + 3 : 3 * g + r;
    bFrame = r != 0;
  }
  const uint32_t cts = (display + 2 - k) * kFrameMs;

  const uint32_t h = mix(n + 1);
  uint32_t target = k == 0 ? 26000 + h % 12000 : bFrame ? 1200 + h % 2400 : 5000 + h % 6000;
  target = scaled(target, n);

  Tag tag{9, n * kFrameMs, {}};
  std::vector<uint8_t>& d = tag.data;
  d.reserve(target + 32);
  d.insert(d.end(), {uint8_t(k == 0 ? 0x17 : 0x27), 0x01, uint8_t(cts >> 16), uint8_t(cts >> 8),
                     uint8_t(cts)});
  // frame_num counts the reference pictures before this one in the GOP.
  uint32_t references = 1;
  for (uint32_t j = 1; j < k; ++j) references += (j - 1) % 3 == 0;
  putLengthPrefixed(d, k == 0 ? idrSlice(n / kGopFrames) : pSlice(references, display, !bFrame));
  if (d.size() + 6 < target) putLengthPrefixed(d, filler(target - d.size() - 6));
  return tag;
}

Tag GeneratedAudio(uint32_t n) {
  const uint32_t ts = uint32_t(uint64_t(n) * kAacFrameSamples * 1000 / kSampleRate);
  // A raw_data_block: the silent pair, a fill element sized like real music at about
  // 64 kbit/s, and the end element.
  const uint32_t fill = 100 + mix(n + 0x9e3779b9u) % 160;  // 100..259 bytes
  Bits b;
  for (int i = 0; i < kSilentCpeBits; ++i) b.put((kSilentCpe[i / 8] >> (7 - i % 8)) & 1, 1);
  b.put(6, 3);  // ID_FIL
  b.put(15, 4);
  b.put(fill - 14, 8);  // esc_count: count = 15 + esc - 1
  b.put(0, 8);          // EXT_FILL and its fill nibble
  for (uint32_t i = 1; i < fill; ++i) b.put(0xA5, 8);
  b.put(7, 3);  // ID_END
  b.align();
  return {8, ts, withHeader({0xAF, 0x01}, b.bytes())};
}

std::shared_ptr<const Stream> Stream::Generated(double durationSeconds) {
  std::shared_ptr<Stream> s(new Stream());
  s->generated_ = true;
  s->limitMs_ = durationSeconds > 0 ? uint32_t(durationSeconds * 1000) : 0;
  s->header_ = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  return s;
}

std::pair<std::shared_ptr<const Stream>, Error> Stream::FromFile(const std::string& path,
                                                                 double durationSeconds) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {nullptr, Errorf("cannot read %s: %s", path, std::strerror(errno))};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  MemoryReader reader(bytes);
  flv::Header h = flv::ParseHeader(reader);
  if (h.err) return {nullptr, Errorf("%s: %s", path, h.err)};

  std::shared_ptr<Stream> s(new Stream());
  s->generated_ = false;
  s->file_ = path;
  s->header_.assign(bytes.begin(), bytes.begin() + flv::kHeaderSize);
  const uint32_t limitMs = durationSeconds > 0 ? uint32_t(durationSeconds * 1000) : 0;
  s->limitMs_ = limitMs;  // the tags are cut here; kept for describe()
  bool first = true;
  uint32_t firstTs = 0;
  for (;;) {
    flv::Tag t = flv::ParseTag(reader);
    // A recording cut off inside its last tag still plays up to there.
    if (isEOF(t.err) || (t.err.is(ErrorKind::kUnexpectedEOF) && !s->tags_.empty())) break;
    if (t.err) return {nullptr, Errorf("%s: %s", path, t.err)};
    if (first) firstTs = t.timestamp, first = false;
    if (limitMs > 0 && t.timestamp - firstTs >= limitMs) break;
    s->tags_.push_back({t.type, t.timestamp, std::move(t.data)});
  }
  if (s->tags_.empty()) return {nullptr, Errorf("%s: no tags", path)};
  return {s, Error()};
}

std::string Stream::describe() const {
  std::string what = generated_
                         ? Format(
                               "generated stream: H.264 %dx%d 25 fps, keyframe every 2 s; AAC-LC "
                               "44.1 kHz stereo",
                               kWidth, kHeight)
                         : Format("%s: %d tags", file_, tags_.size());
  if (limitMs_ % 1000 == 0 && limitMs_ > 0) what += Format(", %d s", limitMs_ / 1000);
  if (limitMs_ % 1000 != 0) what += Format(", %d ms", limitMs_);
  return what;
}

bool Stream::Cursor::next(Tag& tag) {
  const Stream& s = *stream_;
  if (!s.generated_) {
    if (index_ >= s.tags_.size()) return false;
    tag = s.tags_[index_++];
    return true;
  }
  switch (index_) {
    case 0:
      tag = {18, 0, MetaData(s.limitMs_ / 1000.0)};
      break;
    case 1:
      tag = {9, 0, withHeader({0x17, 0, 0, 0, 0}, AvcConfig())};
      break;
    case 2:
      tag = {8, 0, withHeader({0xAF, 0}, AacConfig())};
      break;
    default: {
      const uint32_t videoTs = video_ * kFrameMs;
      const uint32_t audioTs = uint32_t(uint64_t(audio_) * kAacFrameSamples * 1000 / kSampleRate);
      const bool video = videoTs <= audioTs;
      if (s.limitMs_ > 0 && (video ? videoTs : audioTs) >= s.limitMs_) return false;
      tag = video ? GeneratedVideo(video_++) : GeneratedAudio(audio_++);
    }
  }
  ++index_;
  return true;
}

std::vector<uint8_t> FlvTagBytes(const Tag& tag) {
  AVPacket pkt;
  pkt.TypeID = tag.type;
  pkt.Timestamp = tag.timestamp;
  pkt.Length = uint32_t(tag.data.size());
  pkt.Body = tag.data;
  return flv::CreateTag(pkt);
}

std::vector<uint8_t> FlvBytes(std::shared_ptr<const Stream> stream) {
  std::vector<uint8_t> out = stream->header();
  Stream::Cursor cursor(stream);
  Tag tag;
  while (cursor.next(tag)) {
    const std::vector<uint8_t> t = FlvTagBytes(tag);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

void Control::end() {
  std::lock_guard lock(mu_);
  ending_ = true;
  cv_.notify_all();
}

void Control::stop() {
  std::lock_guard lock(mu_);
  ending_ = stopping_ = true;
  cv_.notify_all();
}

bool Control::ended() const {
  std::lock_guard lock(mu_);
  return ending_;
}

bool Control::stopped() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool Control::waitUntil(std::chrono::steady_clock::time_point when) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, when, [&] { return ending_; });
}

bool Pacer::wait(uint32_t timestamp) {
  if (fast_) return !control_.ended();
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    first_ = timestamp;
    start_ = now;
  }
  // A timestamp before the first (a file that goes backwards) is due at once.
  const int64_t offset = int64_t(timestamp) - int64_t(first_);
  return control_.waitUntil(start_ + std::chrono::milliseconds(offset > 0 ? offset : 0));
}

}  // namespace pacelens::source
