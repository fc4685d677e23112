#include "tools/pacelens-source/stream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "protocol/amf/amf.h"
#include "protocol/flv/codec.h"
#include "protocol/flv/probe_mark.h"
#include "tools/pacelens-source/bits.h"
#include "utils/bytes.h"
#include "utils/format.h"
#include "utils/io.h"

namespace pacelens::source {

namespace {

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
  return nal({0x67}, b.bytes());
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
  return nal({0x68}, b.bytes());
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
  return nal({0x65}, b.bytes());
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
  return nal({uint8_t(reference ? 0x41 : 0x01)}, b.bytes());
}

// The probe mark as the frame's first NAL unit, with counter n and no send time yet.
void putMark(std::vector<uint8_t>& out, flv::ProbeCodec codec, uint32_t n) {
  putLengthPrefixed(out, flv::WriteProbeMark(codec, {0, n}));
}

// Filler data (NAL type 12) to give a frame the size of real video: decoders skip it.
std::vector<uint8_t> filler(uint32_t bytes) {
  // 32 bits: the size plus its two marker bytes cannot wrap.
  std::vector<uint8_t> unit(size_t(bytes) + 2, 0xFF);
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

// A tag body: the FLV codec header bytes, then the payload.
std::vector<uint8_t> withHeader(std::initializer_list<uint8_t> header,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body(header.size() + payload.size());
  std::copy(header.begin(), header.end(), body.begin());
  std::copy(payload.begin(), payload.end(), body.begin() + long(header.size()));
  return body;
}

// An Enhanced RTMP tag body's start: the header byte (IsExHeader, frame type and packet
// type for video; SoundFormat 9 and packet type for audio) and the FourCC.
std::vector<uint8_t> enhancedHeader(uint8_t first, uint32_t fourCC) {
  std::vector<uint8_t> d{first};
  be::AppendUint32(d, fourCC);
  return d;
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
  be::AppendUint16(c, uint16_t(s.size()));
  c.insert(c.end(), s.begin(), s.end());
  c.push_back(1);
  be::AppendUint16(c, uint16_t(p.size()));
  c.insert(c.end(), p.begin(), p.end());
  c.insert(c.end(), {0xFD, 0xF8, 0xF8, 0x00});
  return c;
}

std::vector<uint8_t> AacConfig() {
  // AudioSpecificConfig: object type 2 (LC), frequency index 4 (44100), 2 channels.
  return {0x12, 0x10};
}

std::vector<uint8_t> MetaData(double durationSeconds, Codecs codecs) {
  const bool opus = codecs.audio == AudioCodec::kOpus;
  // A FourCC codec goes into onMetaData as its FourCC number.
  const amf::Value videoCodecId =
      codecs.video == VideoCodec::kHevc  ? amf::Value(double(flv::kFourCCHevc))
      : codecs.video == VideoCodec::kAv1 ? amf::Value(double(flv::kFourCCAv1))
                                         : amf::Value(7);
  amf::Object fields;
  fields.Set("duration", durationSeconds);
  fields.Set("width", kWidth);
  fields.Set("height", kHeight);
  fields.Set("videodatarate", 1000);
  fields.Set("framerate", 1000.0 / kFrameMs);
  fields.Set("videocodecid", videoCodecId);
  fields.Set("audiodatarate", 64);
  fields.Set("audiosamplerate", opus ? kOpusSampleRate : kSampleRate);
  fields.Set("audiosamplesize", 16);
  fields.Set("stereo", true);
  fields.Set("audiocodecid", opus ? amf::Value(double(flv::kFourCCOpus)) : amf::Value(10));
  fields.Set("encoder", "pacelens-source");
  // Into memory: the writes cannot fail.
  const amf::Encoder enc;
  MemoryWriter w;
  (void)enc.EncodeAmf0String(w, "onMetaData", true);
  (void)enc.EncodeAmf0EcmaArray(w, fields, true);
  return std::move(w.data());
}

// Decoding order within a 50-frame closed GOP: the keyframe, then groups of a P frame
// and the two B frames shown before it (I0 P3 B1 B2 P6 B4 B5 ...), and a last P frame.
// The composition offset is how far the frame is shown after it is decoded, plus the
// 80 ms that the two B frames delay the output.
Tag GeneratedVideo(uint32_t n, VideoCodec codec, bool probeMark) {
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

  std::vector<uint8_t> d;
  const uint8_t frameType = k == 0 ? flv::kFrameTypeKey : 2;
  if (codec == VideoCodec::kHevc) {
    // Enhanced CodedFrames of hvc1: the composition offset as for H.264.
    d = enhancedHeader(uint8_t(0x80 | frameType << 4 | 1), flv::kFourCCHevc);
    be::AppendUint24(d, cts);
    if (probeMark) putMark(d, flv::ProbeCodec::kHevc, n);
    const std::vector<uint8_t> picture =
        HevcPicture(k == 0, !bFrame, display, target > d.size() ? target - d.size() : 0);
    d.insert(d.end(), picture.begin(), picture.end());
    return Tag(9, n * kFrameMs, std::move(d));
  }
  if (codec == VideoCodec::kAv1) {
    // AV1 frames are shown in decoding order here: CodedFrames of av01 carry no offset.
    d = enhancedHeader(uint8_t(0x80 | frameType << 4 | 1), flv::kFourCCAv1);
    const std::vector<uint8_t> unit =
        Av1TemporalUnit(k == 0, target > d.size() ? target - d.size() : 0);
    d.insert(d.end(), unit.begin(), unit.end());
    return Tag(9, n * kFrameMs, std::move(d));
  }
  d.reserve(target + 32);
  d.insert(d.end(), {uint8_t(k == 0 ? 0x17 : 0x27), 0x01});
  be::AppendUint24(d, cts);
  if (probeMark) putMark(d, flv::ProbeCodec::kAvc, n);
  // frame_num counts the reference pictures before this one in the GOP.
  uint32_t references = 1;
  for (uint32_t j = 1; j < k; ++j) references += (j - 1) % 3 == 0;
  putLengthPrefixed(d, k == 0 ? idrSlice(n / kGopFrames) : pSlice(references, display, !bFrame));
  if (d.size() + 6 < target) putLengthPrefixed(d, filler(uint32_t(target - d.size() - 6)));
  return Tag(9, n * kFrameMs, std::move(d));
}

void StampSendTime(Tag& tag, uint64_t sendUs) {
  if (tag.type != flv::kTagVideo) return;
  const std::optional<flv::ProbeMark> mark =
      flv::FindProbeMark(flv::ParseMediaTag(tag.type, tag.data));
  if (!mark) return;
  // Moved out and back: the frame is not copied.
  std::vector<uint8_t> body = tag.takeData();
  flv::StampProbeMark(body, sendUs, mark->seq);
  tag.setData(std::move(body));
}

uint32_t AudioTimestamp(uint32_t n, AudioCodec codec) {
  if (codec == AudioCodec::kOpus) return n * kOpusFrameMs;
  return uint32_t(uint64_t(n) * kAacFrameSamples * 1000 / kSampleRate);
}

Tag VideoSequenceHeader(VideoCodec codec) {
  // SequenceStart with frame type 1, as encoders send it.
  auto enhanced = [](uint32_t fourCC, const std::vector<uint8_t>& config) {
    std::vector<uint8_t> d = enhancedHeader(0x90, fourCC);
    d.insert(d.end(), config.begin(), config.end());
    return Tag{9, 0, std::move(d)};
  };
  switch (codec) {
    case VideoCodec::kHevc:
      return enhanced(flv::kFourCCHevc, HevcConfig());
    case VideoCodec::kAv1:
      return enhanced(flv::kFourCCAv1, Av1Config());
    default:
      return {9, 0, withHeader({0x17, 0, 0, 0, 0}, AvcConfig())};
  }
}

Tag AudioSequenceHeader(AudioCodec codec) {
  if (codec == AudioCodec::kOpus) {
    std::vector<uint8_t> d = enhancedHeader(flv::kSoundFormatExHeader << 4, flv::kFourCCOpus);
    const std::vector<uint8_t> head = OpusHead();
    d.insert(d.end(), head.begin(), head.end());
    return {8, 0, std::move(d)};
  }
  return {8, 0, withHeader({0xAF, 0}, AacConfig())};
}

Tag GeneratedAudio(uint32_t n, AudioCodec codec) {
  const uint32_t ts = AudioTimestamp(n, codec);
  if (codec == AudioCodec::kOpus) {
    std::vector<uint8_t> d = enhancedHeader(flv::kSoundFormatExHeader << 4 | 1, flv::kFourCCOpus);
    const std::vector<uint8_t> packet = OpusPacket(n);
    d.insert(d.end(), packet.begin(), packet.end());
    return {8, ts, std::move(d)};
  }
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
  return Tag(8, ts, withHeader({0xAF, 0x01}, b.bytes()));
}

std::shared_ptr<const Stream> Stream::Generated(double durationSeconds, Codecs codecs,
                                                bool probeMark) {
  std::shared_ptr<Stream> s(new Stream());
  s->generated_ = true;
  s->codecs_ = codecs;
  s->probeMark_ = probeMark;
  s->limitMs_ = durationSeconds > 0 ? uint32_t(durationSeconds * 1000) : 0;
  const auto header = flv::CreateHeader();
  s->header_.assign(header.begin(), header.end());
  return s;
}

std::pair<std::shared_ptr<const Stream>, Error> Stream::FromFile(const std::string& path,
                                                                 double durationSeconds) {
  std::shared_ptr<Stream> s(new Stream());
  s->generated_ = false;
  s->path_ = path;
  if (Error err = flv::ReadFile(path, s->file_)) return {nullptr, err};
  if (s->file_.tags.empty()) return {nullptr, Errorf("%s: no tags", path)};
  s->header_.assign(s->file_.bytes.begin(), s->file_.bytes.begin() + flv::kHeaderSize);
  const uint32_t limitMs = durationSeconds > 0 ? uint32_t(durationSeconds * 1000) : 0;
  s->limitMs_ = limitMs;  // the tags are cut here; kept for describe()
  if (limitMs > 0) {
    std::vector<Tag>& tags = s->file_.tags;
    const uint32_t firstTs = tags.front().timestamp;
    auto end = std::find_if(tags.begin(), tags.end(),
                            [&](const Tag& t) { return t.timestamp - firstTs >= limitMs; });
    tags.erase(end, tags.end());
    if (tags.empty()) return {nullptr, Errorf("%s: no tags", path)};
  }
  return {s, Error()};
}

std::string Stream::describe() const {
  std::string what =
      generated_ ? Format("generated stream: %s %dx%d 25 fps, keyframe every 2 s; %s stereo",
                          Describe(codecs_.video), kWidth, kHeight, Describe(codecs_.audio))
                 : Format("%s: %d tags", path_, file_.tags.size());
  if (limitMs_ % 1000 == 0 && limitMs_ > 0) what += Format(", %d s", limitMs_ / 1000);
  if (limitMs_ % 1000 != 0) what += Format(", %d ms", limitMs_);
  return what;
}

bool Stream::Cursor::next(Tag& tag) {
  const Stream& s = *stream_;
  if (!s.generated_) {
    if (index_ >= s.file_.tags.size()) return false;
    tag = s.file_.tags[index_++];  // a view of the file's bytes
    return true;
  }
  switch (index_) {
    case 0:
      tag = {18, 0, MetaData(s.limitMs_ / 1000.0, s.codecs_)};
      break;
    case 1:
      tag = VideoSequenceHeader(s.codecs_.video);
      break;
    case 2:
      tag = AudioSequenceHeader(s.codecs_.audio);
      break;
    default: {
      const uint32_t videoTs = video_ * kFrameMs;
      const uint32_t audioTs = AudioTimestamp(audio_, s.codecs_.audio);
      const bool video = videoTs <= audioTs;
      if (s.limitMs_ > 0 && (video ? videoTs : audioTs) >= s.limitMs_) return false;
      tag = video ? GeneratedVideo(video_++, s.codecs_.video, s.probeMark_)
                  : GeneratedAudio(audio_++, s.codecs_.audio);
    }
  }
  ++index_;
  return true;
}

std::vector<uint8_t> FlvBytes(std::shared_ptr<const Stream> stream) {
  std::vector<uint8_t> out = stream->header();
  Stream::Cursor cursor(stream);
  Tag tag;
  while (cursor.next(tag)) flv::AppendTag(out, tag);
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

bool Control::waitUntil(Clock::time_point when) const {
  std::unique_lock lock(mu_);
  return !clock_.WaitUntil(lock, cv_, when, [&] { return ending_; });
}

bool Pacer::wait(uint32_t timestamp) {
  if (fast_) return !control_.ended();
  const auto now = control_.clock().Now();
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
