// The stream that pacelens-source serves: an FLV file, or a generated stream that looks
// like a camera's (H.264 640x360 at 25 fps with a keyframe every 2 s, AAC-LC 44.1 kHz
// stereo) and decodes cleanly, built without any codec library. The generated stream can
// carry HEVC or AV1 video and Opus audio instead, in the Enhanced RTMP layout. Every player gets
// the stream from its start through a Cursor of its own; a Pacer spaces the tags in real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/flv/flv.h"
#include "tools/pacelens-source/codecs.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace pacelens::source {

// The stream's tags are FLV tags: those of a file view the file's bytes, generated ones
// own theirs.
using Tag = flv::Tag;

// The generated stream's shape.
inline constexpr uint32_t kFrameMs = 40;    // 25 fps
inline constexpr uint32_t kGopFrames = 50;  // a keyframe every 2 s
inline constexpr uint32_t kSampleRate = 44100;
inline constexpr uint32_t kAacFrameSamples = 1024;  // ~23.2 ms per AAC frame
inline constexpr int kWidth = 640;
inline constexpr int kHeight = 360;

// The sequence headers' codec configurations: AVCDecoderConfigurationRecord and
// AudioSpecificConfig.
std::vector<uint8_t> AvcConfig();
std::vector<uint8_t> AacConfig();
// The onMetaData body (AMF0 "onMetaData" and an ECMA array). videocodecid and
// audiocodecid are the legacy ids (7, 10) or the FourCC numbers of hvc1, av01 and Opus.
std::vector<uint8_t> MetaData(double durationSeconds, Codecs codecs = {});
// The sequence header tags at timestamp 0: H.264 and AAC in the legacy layout, HEVC, AV1
// and Opus as Enhanced SequenceStart packets.
Tag VideoSequenceHeader(VideoCodec codec);
Tag AudioSequenceHeader(AudioCodec codec);
// Video frame n (decode order) and audio frame n of the generated stream, each a whole
// tag: H.264 and AAC in the legacy layout, HEVC (with its composition offset), AV1 and
// Opus as Enhanced CodedFrames. With probeMark, an H.264 or HEVC frame starts with the
// probe mark (protocol/flv/probe_mark.h) holding counter n and a send time of 0, to be
// stamped when the frame is sent (StampSendTime); the frame keeps its size. AV1 frames
// carry no mark.
Tag GeneratedVideo(uint32_t n, VideoCodec codec = VideoCodec::kAvc, bool probeMark = false);
Tag GeneratedAudio(uint32_t n, AudioCodec codec = AudioCodec::kAac);
// Puts the send time into the probe mark of a video tag from GeneratedVideo, in place,
// keeping the mark's counter. A tag without a mark is left alone.
void StampSendTime(Tag& tag, uint64_t sendUs);

// The timestamp of audio frame n.
uint32_t AudioTimestamp(uint32_t n, AudioCodec codec);

class Stream {
 public:
  // The generated stream; durationSeconds 0: endless. With probeMark every H.264 and
  // HEVC frame carries the probe mark, its send time stamped by whoever sends it.
  static std::shared_ptr<const Stream> Generated(double durationSeconds, Codecs codecs = {},
                                                 bool probeMark = false);
  // The tags of an FLV file; durationSeconds 0: the whole file.
  static std::pair<std::shared_ptr<const Stream>, Error> FromFile(const std::string& path,
                                                                  double durationSeconds);

  // The 13 bytes an FLV stream starts with.
  const std::vector<uint8_t>& header() const { return header_; }
  // Video frames carry the probe mark: stamp each one's send time as it goes out.
  bool probeMarked() const { return probeMark_; }
  std::string describe() const;

  // One player's walk through the tags.
  class Cursor {
   public:
    explicit Cursor(std::shared_ptr<const Stream> stream) : stream_(std::move(stream)) {}
    // The next tag; false at the end of the stream.
    bool next(Tag& tag);

   private:
    std::shared_ptr<const Stream> stream_;
    size_t index_ = 0;    // file: next tag; generated: tags given so far
    uint32_t video_ = 0;  // generated: next frame numbers
    uint32_t audio_ = 0;
  };
  static Cursor Open(std::shared_ptr<const Stream> stream) { return Cursor(std::move(stream)); }

 private:
  Stream() = default;
  bool generated_ = true;
  Codecs codecs_;
  bool probeMark_ = false;
  uint32_t limitMs_ = 0;  // 0: none
  std::string path_;
  std::vector<uint8_t> header_;
  flv::File file_;  // its tags cut at the duration
};

// The whole stream as FLV bytes (header and tags), for tests and for writing a file.
std::vector<uint8_t> FlvBytes(std::shared_ptr<const Stream> stream);

// Shared by all players of a source. Ending makes every player's stream end as at its
// natural end (so each transport says goodbye); stopping abandons them.
class Control {
 public:
  // Pacing waits on clock; tests pass one they move by hand.
  explicit Control(Clock& clock = SteadyClock()) : clock_(clock) {}
  void end();
  void stop();
  bool ended() const;  // ended or stopped
  bool stopped() const;
  // Waits until the time; false once ended or stopped.
  bool waitUntil(Clock::time_point when) const;
  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ending_ = false;
  bool stopping_ = false;
};

// Spaces one player's tags by their timestamps from the first one on (or not at all
// when fast).
class Pacer {
 public:
  Pacer(const Control& control, bool fast) : control_(control), fast_(fast) {}
  // False once the source ends or stops.
  bool wait(uint32_t timestamp);

 private:
  const Control& control_;
  bool fast_;
  bool started_ = false;
  uint32_t first_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace pacelens::source
