#include "tools/pacelens-source/codecs.h"

#include <algorithm>
#include <iterator>

#include "tools/pacelens-source/bits.h"
#include "utils/bytes.h"

namespace pacelens::source {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// ---- HEVC ----

// NAL unit header: forbidden 0, type:6, nuh_layer_id 0, nuh_temporal_id_plus1 1.
std::vector<uint8_t> hevcNal(uint8_t type, const std::vector<uint8_t>& rbsp) {
  return nal({uint8_t(type << 1), 0x01}, rbsp);
}

constexpr uint8_t kNalTrailN = 0;
constexpr uint8_t kNalTrailR = 1;
constexpr uint8_t kNalIdrWRadl = 19;
constexpr uint8_t kNalVps = 32;
constexpr uint8_t kNalSps = 33;
constexpr uint8_t kNalPps = 34;
constexpr uint8_t kNalFiller = 38;
constexpr uint8_t kHevcLevel30 = 90;  // level 3 times 30
constexpr int kHevcLog2MaxPocLsb = 8;

// profile_tier_level(1, 0): Main profile, main tier, progressive frames only.
void profileTierLevel(Bits& b) {
  b.put(0, 2);            // general_profile_space
  b.put(0, 1);            // general_tier_flag
  b.put(1, 5);            // general_profile_idc: Main
  b.put(0x60000000, 32);  // general_profile_compatibility_flags: Main and Main 10
  b.put(1, 1);            // general_progressive_source_flag
  b.put(0, 1);            // general_interlaced_source_flag
  b.put(0, 1);            // general_non_packed_constraint_flag
  b.put(1, 1);            // general_frame_only_constraint_flag
  b.put(0, 32);           // 43 reserved bits and general_inbld_flag
  b.put(0, 12);
  b.put(kHevcLevel30, 8);  // general_level_idc
}

void subLayerOrdering(Bits& b) {
  b.put(1, 1);  // sub_layer_ordering_info_present_flag
  b.ue(3);      // max_dec_pic_buffering_minus1
  b.ue(2);      // max_num_reorder_pics: the two frames shown before each P frame
  b.ue(0);      // max_latency_increase_plus1
}

std::vector<uint8_t> vps() {
  Bits b;
  b.put(0, 4);  // vps_video_parameter_set_id
  b.put(1, 1);  // vps_base_layer_internal_flag
  b.put(1, 1);  // vps_base_layer_available_flag
  b.put(0, 6);  // vps_max_layers_minus1
  b.put(0, 3);  // vps_max_sub_layers_minus1
  b.put(1, 1);  // vps_temporal_id_nesting_flag
  b.put(0xFFFF, 16);
  profileTierLevel(b);
  subLayerOrdering(b);
  b.put(0, 6);  // vps_max_layer_id
  b.ue(0);      // vps_num_layer_sets_minus1
  b.put(0, 1);  // vps_timing_info_present_flag
  b.put(0, 1);  // vps_extension_flag
  b.trailing();
  return hevcNal(kNalVps, b.bytes());
}

std::vector<uint8_t> hevcSps() {
  Bits b;
  b.put(0, 4);  // sps_video_parameter_set_id
  b.put(0, 3);  // sps_max_sub_layers_minus1
  b.put(1, 1);  // sps_temporal_id_nesting_flag
  profileTierLevel(b);
  b.ue(0);  // sps_seq_parameter_set_id
  b.ue(1);  // chroma_format_idc 4:2:0
  b.ue(kWidth);
  b.ue(kHeight);  // a multiple of the 8-sample minimum coding block: no cropping
  b.put(0, 1);    // conformance_window_flag
  b.ue(0);        // bit_depth_luma_minus8
  b.ue(0);        // bit_depth_chroma_minus8
  b.ue(kHevcLog2MaxPocLsb - 4);
  subLayerOrdering(b);
  b.ue(0);      // log2_min_luma_coding_block_size_minus3: 8
  b.ue(3);      // log2_diff_max_min_luma_coding_block_size: 64
  b.ue(0);      // log2_min_luma_transform_block_size_minus2: 4
  b.ue(3);      // log2_diff_max_min_luma_transform_block_size: 32
  b.ue(1);      // max_transform_hierarchy_depth_inter
  b.ue(1);      // max_transform_hierarchy_depth_intra
  b.put(0, 1);  // scaling_list_enabled_flag
  b.put(0, 1);  // amp_enabled_flag
  b.put(0, 1);  // sample_adaptive_offset_enabled_flag
  b.put(0, 1);  // pcm_enabled_flag
  b.ue(0);      // num_short_term_ref_pic_sets: each slice gives its own
  b.put(0, 1);  // long_term_ref_pics_present_flag
  b.put(0, 1);  // sps_temporal_mvp_enabled_flag
  b.put(0, 1);  // strong_intra_smoothing_enabled_flag
  b.put(0, 1);  // vui_parameters_present_flag
  b.put(0, 1);  // sps_extension_present_flag
  b.trailing();
  return hevcNal(kNalSps, b.bytes());
}

std::vector<uint8_t> hevcPps() {
  Bits b;
  b.ue(0);      // pps_pic_parameter_set_id
  b.ue(0);      // pps_seq_parameter_set_id
  b.put(0, 1);  // dependent_slice_segments_enabled_flag
  b.put(0, 1);  // output_flag_present_flag
  b.put(0, 3);  // num_extra_slice_header_bits
  b.put(0, 1);  // sign_data_hiding_enabled_flag
  b.put(0, 1);  // cabac_init_present_flag
  b.ue(0);      // num_ref_idx_l0_default_active_minus1
  b.ue(0);      // num_ref_idx_l1_default_active_minus1
  b.se(0);      // init_qp_minus26
  b.put(0, 1);  // constrained_intra_pred_flag
  b.put(0, 1);  // transform_skip_enabled_flag
  b.put(0, 1);  // cu_qp_delta_enabled_flag
  b.se(0);      // pps_cb_qp_offset
  b.se(0);      // pps_cr_qp_offset
  b.put(0, 1);  // pps_slice_chroma_qp_offsets_present_flag
  b.put(0, 1);  // weighted_pred_flag
  b.put(0, 1);  // weighted_bipred_flag
  b.put(0, 1);  // transquant_bypass_enabled_flag
  b.put(0, 1);  // tiles_enabled_flag
  b.put(0, 1);  // entropy_coding_sync_enabled_flag
  b.put(0, 1);  // pps_loop_filter_across_slices_enabled_flag
  b.put(0, 1);  // deblocking_filter_control_present_flag
  b.put(0, 1);  // pps_scaling_list_data_present_flag
  b.put(0, 1);  // lists_modification_present_flag
  b.ue(0);      // log2_parallel_merge_level_minus2
  b.put(0, 1);  // slice_segment_header_extension_present_flag
  b.put(0, 1);  // pps_extension_present_flag
  b.trailing();
  return hevcNal(kNalPps, b.bytes());
}

// ---- AV1 ----

constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuTemporalDelimiter = 2;
constexpr uint8_t kObuFrame = 6;
constexpr uint8_t kAv1Level21 = 1;  // seq_level_idx of level 2.1

void leb128(std::vector<uint8_t>& out, size_t v) {
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    out.push_back(v ? byte | 0x80 : byte);
  } while (v);
}

// OBU header (forbidden 0, type:4, no extension, has_size_field 1) and LEB128 size.
std::vector<uint8_t> obu(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out{uint8_t(type << 3 | 0x02)};
  leb128(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> av1SequenceHeader() {
  Bits b;
  b.put(0, 3);   // seq_profile: Main
  b.put(0, 1);   // still_picture
  b.put(0, 1);   // reduced_still_picture_header
  b.put(0, 1);   // timing_info_present_flag
  b.put(0, 1);   // initial_display_delay_present_flag
  b.put(0, 5);   // operating_points_cnt_minus_1
  b.put(0, 12);  // operating_point_idc[0]
  b.put(kAv1Level21, 5);
  b.put(9, 4);  // frame_width_bits_minus_1: 10 bits
  b.put(8, 4);  // frame_height_bits_minus_1: 9 bits
  b.put(kWidth - 1, 10);
  b.put(kHeight - 1, 9);
  b.put(0, 1);  // frame_id_numbers_present_flag
  b.put(0, 1);  // use_128x128_superblock
  b.put(0, 1);  // enable_filter_intra
  b.put(0, 1);  // enable_intra_edge_filter
  b.put(0, 1);  // enable_interintra_compound
  b.put(0, 1);  // enable_masked_compound
  b.put(0, 1);  // enable_warped_motion
  b.put(0, 1);  // enable_dual_filter
  b.put(0, 1);  // enable_order_hint
  b.put(1, 1);  // seq_choose_screen_content_tools
  b.put(1, 1);  // seq_choose_integer_mv
  b.put(0, 1);  // enable_superres
  b.put(0, 1);  // enable_cdef
  b.put(0, 1);  // enable_restoration
  // color_config
  b.put(0, 1);  // high_bitdepth
  b.put(0, 1);  // mono_chrome
  b.put(0, 1);  // color_description_present_flag
  b.put(0, 1);  // color_range
  b.put(0, 2);  // chroma_sample_position
  b.put(0, 1);  // separate_uv_delta_q
  b.put(0, 1);  // film_grain_params_present
  b.trailing();
  return obu(kObuSequenceHeader, b.bytes());
}

}  // namespace

bool ParseVideoCodec(std::string_view text, VideoCodec& codec) {
  if (text == "avc")
    codec = VideoCodec::kAvc;
  else if (text == "hevc")
    codec = VideoCodec::kHevc;
  else if (text == "av1")
    codec = VideoCodec::kAv1;
  else
    return false;
  return true;
}

bool ParseAudioCodec(std::string_view text, AudioCodec& codec) {
  if (text == "aac")
    codec = AudioCodec::kAac;
  else if (text == "opus")
    codec = AudioCodec::kOpus;
  else
    return false;
  return true;
}

std::string_view Describe(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::kHevc:
      return "HEVC";
    case VideoCodec::kAv1:
      return "AV1";
    default:
      return "H.264";
  }
}

std::string_view Describe(AudioCodec codec) {
  return codec == AudioCodec::kOpus ? "Opus 48 kHz" : "AAC-LC 44.1 kHz";
}

std::vector<uint8_t> HevcConfig() {
  const std::vector<uint8_t> units[] = {vps(), hevcSps(), hevcPps()};
  std::vector<uint8_t> c{
      1,     // configurationVersion
      0x01,  // profile space 0, main tier, profile Main
      0x60,
      0x00,
      0x00,
      0x00,  // profile compatibility: Main and Main 10
      0x90,
      0,
      0,
      0,
      0,
      0,  // constraint flags: progressive, frame only
      kHevcLevel30,
      0xF0,
      0x00,  // min_spatial_segmentation_idc 0
      0xFC,  // parallelismType 0
      0xFD,  // chromaFormat 1 (4:2:0)
      0xF8,  // bitDepthLumaMinus8 0
      0xF8,  // bitDepthChromaMinus8 0
      0x00,
      0x00,  // avgFrameRate: unspecified
      0x0F,  // constantFrameRate 0, numTemporalLayers 1, temporalIdNested 1, 4-byte lengths
      3,     // numOfArrays
  };
  for (const auto& unit : units) {
    c.push_back(0x80 | (unit[0] >> 1));  // array_completeness 1, NAL_unit_type
    be::AppendUint16(c, 1);              // numNalus
    be::AppendUint16(c, uint16_t(unit.size()));
    c.insert(c.end(), unit.begin(), unit.end());
  }
  return c;
}

std::vector<uint8_t> HevcPicture(bool key, bool reference, uint32_t poc, size_t target) {
  Bits b;
  b.put(1, 1);           // first_slice_segment_in_pic_flag
  if (key) b.put(0, 1);  // no_output_of_prior_pics_flag
  b.ue(0);               // slice_pic_parameter_set_id
  b.ue(key ? 2 : 1);     // slice_type: I or P
  if (!key) b.put(poc % (1u << kHevcLog2MaxPocLsb), kHevcLog2MaxPocLsb);
  b.trailing();
  // The slice data stands in as a run of bytes of the picture's size class.
  std::vector<uint8_t>& rbsp = b.bytes();
  rbsp.resize(rbsp.size() + (key ? 64 : 16), 0xA5);
  std::vector<uint8_t> out;
  out.reserve(target + 16);
  putLengthPrefixed(out, hevcNal(key ? kNalIdrWRadl : reference ? kNalTrailR : kNalTrailN, rbsp));
  if (out.size() + 8 < target) {
    std::vector<uint8_t> filler(target - out.size() - 8, 0xFF);
    filler.push_back(0x80);
    putLengthPrefixed(out, hevcNal(kNalFiller, filler));
  }
  return out;
}

std::vector<uint8_t> Av1Config() {
  std::vector<uint8_t> c{
      0x81,                           // marker 1, version 1
      uint8_t(0 << 5 | kAv1Level21),  // seq_profile 0, seq_level_idx_0
      0x0C,  // tier 0, 8-bit, not monochrome, chroma subsampling x and y, position 0
      0x00,  // no initial presentation delay
  };
  const std::vector<uint8_t> seq = av1SequenceHeader();
  c.insert(c.end(), seq.begin(), seq.end());
  return c;
}

std::vector<uint8_t> Av1TemporalUnit(bool key, size_t target) {
  std::vector<uint8_t> out = obu(kObuTemporalDelimiter, {});
  if (key) {
    const std::vector<uint8_t> seq = av1SequenceHeader();
    out.insert(out.end(), seq.begin(), seq.end());
  }
  // The uncompressed header begins show_existing_frame 0, frame_type (KEY_FRAME 0 or
  // INTER_FRAME 1), show_frame 1; the rest stands in as bytes of the frame's size.
  const size_t used = out.size() + 4;
  std::vector<uint8_t> frame(target > used ? target - used : 1, 0xA5);
  frame[0] = key ? 0x10 : 0x30;
  const std::vector<uint8_t> f = obu(kObuFrame, frame);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<uint8_t> OpusHead() {
  return {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd',
          1,                       // version
          2,                       // channels
          0x38, 0x01,              // pre-skip 312, little-endian
          0x80, 0xBB, 0x00, 0x00,  // input sample rate 48000
          0x00, 0x00,              // output gain
          0};                      // channel mapping family 0
}

std::vector<uint8_t> OpusPacket(uint32_t n) {
  // TOC: configuration 31 (CELT fullband 20 ms), stereo, code 3; then one CBR frame with
  // padding: count byte (padding flag, 1 frame), padding length, the frame, zeros.
  const uint8_t padding = uint8_t(100 + (n * 37) % 80);
  std::vector<uint8_t> p(5 + padding, 0);
  const uint8_t head[] = {0xFF, 0x41, padding, 0xFF, 0xFE};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

}  // namespace pacelens::source
