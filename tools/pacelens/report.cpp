#include "tools/pacelens/report.h"

#include "utils/log/log.h"
#include "utils/utils.h"

namespace pacelens {

namespace {

constexpr uint8_t kTypeAudio = 8;
constexpr uint8_t kTypeVideo = 9;
constexpr uint8_t kTypeMetadata = 18;

std::string_view typeName(uint8_t type) {
  switch (type) {
    case kTypeAudio:
      return "audio";
    case kTypeVideo:
      return "video";
    case kTypeMetadata:
      return "metadata";
    default:
      return "unknown";
  }
}

std::string bitrate(uint32_t bytes) {
  return ToLowerAscii(ByteSize(static_cast<uint32_t>(bytes * 8u)));  // wraps as a 32-bit count
}

std::string dumpOf(std::span<const uint8_t> body, size_t from) {
  std::string out;
  if (body.size() > from) appendHexDump(out, body.subspan(from));
  return out;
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

Report& report() {
  static Report instance;
  return instance;
}

// Bodies shorter than the bytes read here are taken as lacking them: no sequence
// header test without bytes 0 and 1, and a composition offset of 0 without bytes 2-4.
void Report::print(std::string_view label, const AVPacket& pkt) {
  const uint32_t ts = pkt.Timestamp;
  const std::span<const uint8_t> body = pkt.Body;

  if (pkt.TypeID == kTypeAudio) {
    if (ignoreAudio) return;
    if (audioStart == 0) audioStart = ts;
    if (body.size() >= 2 && body[1] == 0) {
      if (body[0] == 0xAF) {
        log::Debug("AAC sequence header\n%s", dumpOf(body, 2));
      } else if (body[0] == 0xDF) {
        log::Debug("OPUS sequence header\n%s", dumpOf(body, 2));
      }
    }
    if (static_cast<uint32_t>(ts - audioStart) >= 1000) {
      log::Debug("%s audioFps=%d audioBitrate=%s/s", label, audioFrames, bitrate(audioBytes));
      audioFrames = 0;
      audioBytes = 0;
      audioStart = 0;
    }
    audioFrames++;
    audioBytes += pkt.Length;
    log::Debug("%s type=%s pts=%d dts=%d size=%d", label, "audio", ts, ts, pkt.Length);
    return;
  }

  if (pkt.TypeID == kTypeVideo) {
    if (ignoreVideo) return;
    if (videoStart == 0) videoStart = ts;
    if (static_cast<uint32_t>(ts - videoStart) >= 1000) {
      log::Debug("%s videoFps=%d videoBitrate=%s/s", label, videoFrames, bitrate(videoBytes));
      videoFrames = 0;
      videoBytes = 0;
      videoStart = 0;
    }
    videoFrames++;
    videoBytes += pkt.Length;

    bool keyframe = false;
    if (body.size() >= 2 && (body[0] >> 4) == 1) {
      if (body[1] == 0) {
        const bool hevc = (body[0] & 0x0F) == 12;
        log::Debug("%s\n%s", hevc ? "HEVC sequence header" : "AVC sequence header",
                   dumpOf(body, 5));
      } else if (body[1] == 1) {
        keyframe = true;
      }
    }
    uint32_t offset = 0;
    if (body.size() >= 5) offset = uint32_t{body[2]} << 16 | uint32_t{body[3]} << 8 | body[4];
    const uint32_t pts = ts + offset;

    if (keyframe) {
      if (lastKeyframe == 0) lastKeyframe = ts;
      const uint32_t interval = ts - lastKeyframe;
      log::Debug("%s type=%s pts=%d dts=%d size=%d keyframe interval=%d", label, "video", pts, ts,
                 pkt.Length, interval);
      lastKeyframe = ts;
    } else {
      log::Debug("%s type=%s pts=%d dts=%d size=%d", label, "video", pts, ts, pkt.Length);
    }
    return;
  }

  log::Debug("%s type=%s pts=%d dts=%d size=%d", label, typeName(pkt.TypeID), ts, ts, pkt.Length);
}

}  // namespace pacelens
