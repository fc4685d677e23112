// The lines a watch writes to the log, and the rule that keeps credentials out of them.
//
//   rtmp://127.0.0.1:1935/live/s went up first_frame=0.045s
//   rtmp://127.0.0.1:1935/live/s went down reason=refused retry=1.1s: dial tcp ...
//   rtmp://127.0.0.1:1935/live/s up fps=25.0 bitrate=812kbit/s lag=0.035s stalls=0
//   rtmp://127.0.0.1:1935/live/s down for=12s reason=refused
//   rtmp://127.0.0.1:1935/live/s connecting for=3s
//
// The first two are written as a stream's state changes; the others once per interval
// for every stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pacelens::watch {

enum class StreamState { kConnecting, kUp, kDown };

// One stream over one interval, as its line shows it.
struct StreamSnapshot {
  StreamState state = StreamState::kConnecting;
  double stateForS = 0;  // since the last change of state
  std::string reason;    // why it went down (kDown)
  double intervalS = 0;  // the span the counts below cover
  int64_t videoFrames = 0;
  int64_t audioFrames = 0;
  uint64_t bytes = 0;           // audio and video
  std::optional<double> lagMs;  // of the latest coded frame
  int64_t stalls = 0;           // since the watch started
};

// firstFrameS: from the start of the attempt to the first audio or video frame.
std::string WentUpLine(std::string_view shown, double firstFrameS);
// error: the error's text as ShownError gives it, empty for none.
std::string WentDownLine(std::string_view shown, std::string_view reason,
                         std::chrono::milliseconds retry, std::string_view error);
std::string IntervalLine(std::string_view shown, const StreamSnapshot& s);

// An error text fit for the log: each occurrence of url becomes shown; when some
// credential or query value of url is still in the text (a server that echoes the
// stream name with its key), nothing of it is shown and the result is empty.
std::string ShownError(std::string_view text, std::string_view url, std::string_view shown);

}  // namespace pacelens::watch
