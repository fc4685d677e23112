// pacelens-source: a live stream source on 127.0.0.1 that serves one stream over RTMP,
// HTTP-FLV, WebSocket-FLV and KMP at once, to try pacelens (or any player) without a
// media server.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/kmp/kmp.h"
#include "tools/pacelens-source/relay.h"
#include "tools/pacelens-source/source.h"
#include "utils/stop_signals.h"

namespace {

constexpr char kUsage[] =
    "usage: pacelens-source [options] [FILE.flv]\n"
    "       pacelens-source --relay [port options]\n"
    "\n"
    "Serves one live stream on 127.0.0.1 over RTMP, HTTP-FLV, WebSocket-FLV and KMP at\n"
    "once, and prints the URL of each. Every player gets the stream from its start, paced\n"
    "in real time. Any app and stream name plays the same stream.\n"
    "\n"
    "The stream is FILE.flv when given, else a generated one: H.264 High 640x360 at 25 fps\n"
    "with a keyframe every 2 s and B-frame composition offsets, AAC-LC 44.1 kHz stereo\n"
    "every ~23 ms, onMetaData first; frame sizes vary like real video.\n"
    "\n"
    "options:\n"
    "  --codec C       video of the generated stream: avc (default, legacy FLV layout),\n"
    "                  hevc or av1 (Enhanced RTMP layout, FourCC hvc1/av01)\n"
    "  --audio A       audio of the generated stream: aac (default) or opus (Enhanced RTMP\n"
    "                  layout, 48 kHz, 20 ms frames)\n"
    "                  HEVC and AV1 pictures and Opus frames are well-formed units with\n"
    "                  filler inside: players see real keyframes, decoders no pictures.\n"
    "  --probe-mark    put the probe mark (an SEI unit with the send time and a frame\n"
    "                  counter) in front of every H.264 and HEVC frame\n"
    "  --rtmp-port N   RTMP port (default 1935)\n"
    "  --http-port N   HTTP-FLV port (default 8935)\n"
    "  --ws-port N     WebSocket-FLV port (default 8936)\n"
    "  --kmp-port N    KMP (UDP) port (default 6935)\n"
    "                  a port of 0 takes a free one\n"
    "  --duration S    end each player's stream after S seconds of stream time\n"
    "                  (default: the generated stream never ends, a file ends at its end)\n"
    "  --fast          send as fast as each player reads, not in real time\n"
    "  --relay         serve what RTMP publishers send instead: one publisher per stream\n"
    "                  name (rtmp://127.0.0.1:PORT/APP/NAME), relayed as it arrives to its\n"
    "                  players on every transport (http://.../APP/NAME.flv, ws://...,\n"
    "                  kmp://...). A player joins at the next keyframe, after the\n"
    "                  metadata and sequence headers; a player of a name nobody publishes\n"
    "                  waits for its publisher; a publisher leaving ends its players'\n"
    "                  streams; a player that falls 16 MB behind is dropped.\n"
    "  -h, --help      this text\n"
    "\n"
    "environment:\n"
    "  PACELENS_KMP_DIGEST_PREFIX  the KMP key shared with players: exactly 5 printable\n"
    "                              characters (default kmp01)\n"
    "\n"
    "Runs until interrupted (Ctrl-C) or terminated.\n";

// Accepts plain decimal digits from 0 to 65535 and nothing else. Requiring end to reach the end of
// the text refuses "80x", empty text fails through ec, and "70000" parses but fails the range
// test. The port is written only on success, so a refused value leaves the default in place.
bool parsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Takes a C string because strtod reads up to a terminating null. The test end != text refuses
// text with no number in it, and *end refuses a tail such as the "s" of "2.5s". NaN fails both
// comparisons and infinity fails the upper one. Unlike parsePort, it overwrites seconds even when
// it returns false.
bool parseSeconds(const char* text, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text, &end);
  return end != text && *end == '\0' && seconds >= 0 && seconds < 4e6;
}

// Returns the exit status 2 for main to pass on: bad options, a bad key in the environment or an
// unreadable file, all found before a server starts. Failed starts go through portInUse and give 1
// instead.
int fail(const std::string& message) {
  std::fprintf(stderr, "pacelens-source: %s\n", message.c_str());
  return 2;
}

int portInUse(const pacelens::Error& err) {
  std::fprintf(stderr,
               "pacelens-source: %s\n(another server may use that port: choose one with the "
               "port options, 0 takes a free one)\n",
               err.text().c_str());
  return 1;
}

// Prints the URL of each transport and "ready", then waits for a stop signal.
template <typename Server>
void announceAndWait(const Server& server, const sigset_t& stopSignals) {
  // The strings behind these c_str() pointers are temporaries that last until printf returns, so
  // they can be used here but not kept.
  std::printf("  %s\n  %s\n  %s\n  %s\n", server.rtmpUrl().c_str(), server.httpUrl().c_str(),
              server.wsUrl().c_str(), server.kmpUrl().c_str());
  std::printf("ready; Ctrl-C stops\n");
  // Output to a pipe or a file is normally buffered in full. Without the flush, a script waiting
  // for "ready" would see nothing while this thread sleeps in sigwait.
  std::fflush(stdout);
  int received = 0;
  // The signals must already be blocked, as both callers arrange before starting a server.
  // Otherwise their default action would end the process here and the callers would never reach
  // Stop.
  sigwait(&stopSignals, &received);
}

int runRelay(pacelens::source::RelayOptions options) {
  using namespace pacelens;
  // The servers' threads inherit the blocked signals, so only sigwait sees them.
  const sigset_t stopSignals = BlockStopSignals();
  // On failure relay is null, so err has to be tested before the pointer is used.
  auto [relay, err] = source::Relay::Start(std::move(options));
  if (err) return portInUse(err);
  std::printf(
      "pacelens-source: relay, publish over RTMP to any APP/NAME and play it by the "
      "same name\n");
  announceAndWait(*relay, stopSignals);
  // Stops explicitly, so that "stopped" is printed only once the servers have ended. The
  // destructor calls Stop again, and that second call returns at once.
  relay->Stop();
  std::printf("pacelens-source: stopped\n");
  return 0;
}

}  // namespace

// Works in three stages: the loop records every option, the checks after it refuse combinations
// that don't fit, and then either the relay or the single-stream source runs until a stop signal.
// Checking after the loop makes the order of options irrelevant: "--relay --fast" and "--fast
// --relay" are refused alike.
int main(int argc, char** argv) {
  using namespace pacelens;
  source::SourceOptions options;
  std::string file;
  double duration = 0;
  source::Codecs codecs;
  // Tells an explicit "--codec avc" from the default, which the value in codecs alone can't show.
  // A file or a relay refuses the option even when it names the default codec.
  bool codecsSet = false;
  bool probeMark = false;
  bool relay = false;
  bool streamOptions = false;  // options of the served stream, which a relay does not take
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Only a look ahead, null at the last argument. Options that take a value step over it with
    // ++i. In "--fast movie.flv" the value is movie.flv, but --fast leaves it alone and the next
    // round takes it as the file.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Points at the field that the option sets, or is null for any other argument, so that one
    // branch below parses all four ports.
    uint16_t* port = arg == "--rtmp-port"   ? &options.ports.rtmp
                     : arg == "--http-port" ? &options.ports.http
                     : arg == "--ws-port"   ? &options.ports.ws
                     : arg == "--kmp-port"  ? &options.ports.kmp
                                            : nullptr;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (port != nullptr) {
      if (value == nullptr || !parsePort(value, *port)) {
        return fail(std::string(arg) + " needs a port number from 0 to 65535");
      }
      ++i;
    } else if (arg == "--duration") {
      if (value == nullptr || !parseSeconds(value, duration)) {
        return fail("--duration needs a number of seconds");
      }
      // Set even for "--duration 0", which equals the default, so a relay refuses that too.
      streamOptions = true;
      ++i;
    } else if (arg == "--codec") {
      if (value == nullptr || !source::ParseVideoCodec(value, codecs.video)) {
        return fail("--codec needs avc, hevc or av1");
      }
      codecsSet = true;
      ++i;
    } else if (arg == "--audio") {
      if (value == nullptr || !source::ParseAudioCodec(value, codecs.audio)) {
        return fail("--audio needs aac or opus");
      }
      codecsSet = true;
      ++i;
    } else if (arg == "--probe-mark") {
      probeMark = true;
    } else if (arg == "--fast") {
      options.fast = true;
      streamOptions = true;
    } else if (arg == "--relay") {
      relay = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // Reached only after every known option has been tried. A file whose name starts with a dash
      // has to be given with a path, as in "./-a.flv".
      return fail("unknown option " + std::string(arg) + " (see --help)");
    } else if (file.empty()) {
      file = arg;
    } else {
      return fail("one FLV file only (see --help)");
    }
  }

  // Comes after the options, so --help works whatever the environment holds, and before the split,
  // because both modes use the key.
  if (Error err = kmp::DigestPrefixFromEnv(options.kmpDigestPrefix)) return fail(err.text());
  if (relay) {
    if (streamOptions || codecsSet || probeMark || !file.empty()) {
      return fail(
          "--relay serves what is published: no FILE, --codec, --audio, --duration, "
          "--fast or --probe-mark");
    }
    // Passes on just the ports and the key. The other settings describe a single served stream,
    // and the check above has refused them.
    return runRelay({.ports = options.ports, .kmpDigestPrefix = options.kmpDigestPrefix});
  }
  // The duration applies to both kinds of stream, while the codecs and the probe mark shape only a
  // generated one.
  if (file.empty()) {
    options.stream = source::Stream::Generated(duration, codecs, probeMark);
  } else if (codecsSet) {
    return fail("--codec and --audio apply to the generated stream, not to a file");
  } else if (probeMark) {
    return fail("--probe-mark applies to the generated stream, not to a file");
  } else {
    auto [stream, err] = source::Stream::FromFile(file, duration);
    if (err) return fail(err.text());
    options.stream = stream;
  }

  // The servers' threads inherit the blocked signals, so only sigwait sees them.
  const sigset_t stopSignals = BlockStopSignals();

  // The description and the fast flag are copied out now because Start takes options by move,
  // after which options.stream may no longer point to a stream.
  const std::string description = options.stream->describe();
  const bool fast = options.fast;
  auto [src, err] = source::Source::Start(std::move(options));
  if (err) return portInUse(err);
  std::printf("pacelens-source: %s, %s\n", description.c_str(),
              fast ? "as fast as each player reads" : "paced in real time");
  announceAndWait(*src, stopSignals);
  src->Stop();
  std::printf("pacelens-source: stopped\n");
  return 0;
}
