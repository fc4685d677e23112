#include "tools/pacelens/report.h"

#include "utils/bytes.h"
#include "utils/log/log.h"
#include "utils/utils.h"

namespace pacelens {

namespace {

std::string bitrate(uint32_t bytes) {
  return ToLowerAscii(ByteSize(static_cast<uint32_t>(bytes * 8u)));  // wraps as a 32-bit count
}

// A sequence header of a codec with a name: "AV1 sequence header" and the dump of its
// configuration record (nothing after the name line when the record is empty).
void dumpSequenceHeader(bool video, const flv::MediaTrack& t) {
  if (!t.sequenceHeader) return;
  const std::string_view name = flv::CodecName(video, t.codec);
  if (name.empty()) return;
  std::string text(name);
  text += " sequence header\n";
  appendHexDump(text, t.payload);
  log::Debug("%s", text);
}

// A rate window closes once a second of stream time has passed since its start (a
// timestamp that went backwards closes it too): its line is written and it starts over.
void closeRateWindow(std::string_view label, std::string_view kind, uint32_t ts, uint32_t& start,
                     int64_t& frames, uint32_t& bytes) {
  if (static_cast<uint32_t>(ts - start) < 1000) return;
  log::Debug("%s %sFps=%d %sBitrate=%s/s", label, kind, frames, kind, bitrate(bytes));
  frames = 0;
  bytes = 0;
  start = 0;
}

// Legacy (non-Enhanced) bodies keep the report's long-standing rules, whatever the
// parser makes of them: an audio sequence header is 0xAF (AAC) or 0xDF (Opus) followed by
// 0; a video sequence header is frame type 1 with byte 1 = 0, named HEVC for codec id 12
// and AVC for any other; a keyframe is frame type 1 with byte 1 = 1; and bytes 2 to 4 are
// the composition offset of every video message (now signed).
void applyLegacyRules(bool video, std::span<const uint8_t> body, flv::MediaTrack& t) {
  t.sequenceHeader = false;
  t.keyframe = false;
  t.compositionTime = 0;
  t.payload = {};
  if (!video) {
    if (body.size() >= 2 && body[1] == 0 && (body[0] == 0xAF || body[0] == 0xDF)) {
      t.sequenceHeader = true;
      t.codec = body[0] == 0xAF ? flv::kSoundFormatAac : flv::kSoundFormatOpus;
      t.payload = body.subspan(2);
    }
    return;
  }
  if (body.size() >= 2 && (body[0] >> 4) == flv::kFrameTypeKey) {
    if (body[1] == 0) {
      t.sequenceHeader = true;
      t.codec =
          (body[0] & 0x0F) == flv::kVideoCodecHevc ? flv::kVideoCodecHevc : flv::kVideoCodecAvc;
      t.payload = body.size() > 5 ? body.subspan(5) : std::span<const uint8_t>();
    } else if (body[1] == 1) {
      t.keyframe = true;
    }
  }
  if (body.size() >= 5) t.compositionTime = be::Int24(body.data() + 2);
}

}  // namespace

void appendHexDump(std::string& out, std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + (data.size() + 15) / 16 * 79);
  for (size_t line = 0; line < data.size(); line += 16) {
    size_t n = std::min<size_t>(16, data.size() - line);
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(line >> shift) & 15]);
    out.append("  ");
    for (size_t j = 0; j < 16; ++j) {
      if (j < n) {
        uint8_t b = data[line + j];
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
        out.push_back(' ');
      } else {
        out.append("   ");
      }
      if (j == 7) out.push_back(' ');
    }
    out.append(" |");
    for (size_t j = 0; j < n; ++j) {
      uint8_t b = data[line + j];
      out.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
    }
    out.append("|\n");
  }
}

std::string hexDump(std::span<const uint8_t> data) {
  std::string out;
  appendHexDump(out, data);
  return out;
}

void Report::print(std::string_view label, const AVPacket& pkt) {
  ParseFrame(pkt, frame_);
  print(label, frame_);
}

void Report::print(std::string_view label, const MediaFrame& f) {
  if (f.audio()) return printAudio(label, f);
  if (f.video()) return printVideo(label, f);
  log::Debug("%s type=%s pts=%d dts=%d size=%d", label, flv::TagTypeName(f.type), f.dts, f.dts,
             f.size);
}

// The audio order of lines: the first track's sequence header dump, the rate line, then
// the packet lines (each further track's dump just before its own line).
void Report::printAudio(std::string_view label, const MediaFrame& f) {
  if (ignoreAudio) return;
  const uint32_t ts = f.dts;
  if (audioStart == 0) audioStart = ts;
  const flv::MediaTag& media = f.media;
  flv::MediaTrack legacy;  // track 0 as the legacy rules read it
  if (!media.enhanced && !media.tracks.empty()) {
    legacy = media.tracks[0];
    applyLegacyRules(false, f.body, legacy);
  }
  const bool multitrack = media.multitrack;
  for (size_t i = 0; i == 0 || i < media.tracks.size(); ++i) {
    const flv::MediaTrack* t = i >= media.tracks.size()    ? nullptr
                               : i == 0 && !media.enhanced ? &legacy
                                                           : &media.tracks[i];
    if (t) dumpSequenceHeader(false, *t);
    if (i == 0) {
      closeRateWindow(label, "audio", ts, audioStart, audioFrames, audioBytes);
      audioFrames++;
      audioBytes += f.size;
    }
    if (!multitrack || !t) {
      log::Debug("%s type=%s pts=%d dts=%d size=%d", label, "audio", ts, ts, f.size);
    } else {
      log::Debug("%s type=%s pts=%d dts=%d size=%d track=%d", label, "audio", ts, ts,
                 static_cast<uint32_t>(t->data.size()), t->id);
    }
  }
}

// pts = dts + the signed composition time, as an unsigned 32-bit sum: an offset before
// timestamp 0 wraps as timestamp differences do.
void Report::printVideo(std::string_view label, const MediaFrame& f) {
  if (ignoreVideo) return;
  const uint32_t ts = f.dts;
  if (videoStart == 0) videoStart = ts;
  closeRateWindow(label, "video", ts, videoStart, videoFrames, videoBytes);
  videoFrames++;
  videoBytes += f.size;

  const flv::MediaTag& media = f.media;
  if (media.multitrack && media.tracks.empty()) {
    log::Debug("%s type=%s pts=%d dts=%d size=%d", label, "video", ts, ts, f.size);
    return;
  }
  flv::MediaTrack legacy;  // track 0 as the legacy rules read it
  if (!media.enhanced && !media.tracks.empty()) {
    legacy = media.tracks[0];
    applyLegacyRules(true, f.body, legacy);
  }
  for (size_t i = 0; i < media.tracks.size(); ++i) {
    const flv::MediaTrack& t = i == 0 && !media.enhanced ? legacy : media.tracks[i];
    dumpSequenceHeader(true, t);
    const uint32_t pts = ts + static_cast<uint32_t>(t.compositionTime);
    const uint32_t size = media.multitrack ? static_cast<uint32_t>(t.data.size()) : f.size;
    if (t.keyframe) {
      uint32_t& last = t.id == 0 ? lastKeyframe : trackKeyframes[t.id];
      if (last == 0) last = ts;
      const uint32_t interval = ts - last;
      last = ts;
      if (media.multitrack) {
        log::Debug("%s type=%s pts=%d dts=%d size=%d keyframe interval=%d track=%d", label, "video",
                   pts, ts, size, interval, t.id);
      } else {
        log::Debug("%s type=%s pts=%d dts=%d size=%d keyframe interval=%d", label, "video", pts, ts,
                   size, interval);
      }
    } else if (media.multitrack) {
      log::Debug("%s type=%s pts=%d dts=%d size=%d track=%d", label, "video", pts, ts, size, t.id);
    } else {
      log::Debug("%s type=%s pts=%d dts=%d size=%d", label, "video", pts, ts, size);
    }
  }
}

}  // namespace pacelens
