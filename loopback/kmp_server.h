// A loopback KMP server on our KCP listener, for the bundled stream source and the
// tests of the KMP session and the tool. The serving side of the protocol is
// kmp::ServerSession (protocol/kmp/server.h); this adds the listener, a thread per
// session, the test scenarios (how to answer a play request, pacing, silence) and a
// record of everything the client sends with its arrival time. A session ends when the
// client says goodbye (its closing frame) or falls silent, whatever is left to send; its
// threads are joined and its state let go then, so a server that runs for days keeps
// only what its open sessions need.
//
//   loopback::KmpServer server({.generatedFrames = 50});
//   ASSERT_FALSE(server.Start());
//   ... play kmp://127.0.0.1:<server.port()>/live/stream ...
//   server.WaitFor([](auto& s) { return s.size() == 1 && s[0].closingFrame; }, 5s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/flv/flv.h"
#include "utils/error.h"

namespace pacelens::loopback {

// The generated stream: one script-data tag, then `frames` video tags 40 ms apart, each
// followed by an audio tag 20 ms later; a keyframe every 50 video tags. Every byte is a
// function of the tag's place, so a receiver can check each tag. The Go KMP server of
// the interop tests generates the same tags.
std::vector<flv::Tag> GenerateKmpTags(int frames);

// What the server sends as its first frame after a play request.
enum class KmpReply {
  kAck,    // type 2: the stream follows
  kAudio,  // an audio tag (the client drops it), then the stream
  kError,  // type 1 with errorText, nothing more
  kEnd,    // type 0 at once, nothing more
};

struct KmpServerOptions {
  std::string digestPrefix = "kmp01";
  KmpReply reply = KmpReply::kAck;
  std::string errorText = "stream not found";
  // Raw frames sent right after the reply, before the stream.
  std::vector<std::vector<uint8_t>> extraFrames{};
  // The stream: the tags of flvFile when set, else generatedFrames generated frames.
  std::string flvFile{};
  int generatedFrames = 0;
  // A live stream: when set, each play gets its tags from a fresh source made by this
  // (false: the stream ends) instead of flvFile or the generated frames.
  using TagSource = std::function<bool(flv::Tag& tag)>;
  std::function<TagSource()> tagSource{};
  // As tagSource, given the play request's URL: a server of many streams picks one by
  // it. Takes precedence over tagSource.
  std::function<TagSource(const std::string& requestUrl)> tagSourceFor{};
  // The source gives each tag as it comes (a relay): send every tag at once, unbatched.
  bool live = false;
  // Send each tag when its timestamp is due; otherwise as fast as the session takes.
  bool paced = false;
  // Called with each tag of a tagSource just before it is sent (after its pacing wait):
  // a probe publisher stamps the send time here.
  std::function<void(flv::Tag& tag)> beforeSend{};
  // After the reply (and extraFrames) send nothing at all: no stream, no end.
  bool silent = false;
  // End the stream with a type-0 frame (otherwise it just stops).
  bool endFrame = true;
  // How long to wait for the client's closing frame once all is sent.
  std::chrono::milliseconds linger{5000};
  // A client that sends nothing for this long has gone (players send a keep-alive every
  // 10 s): its session ends. It also bounds the wait for the opening block and request.
  std::chrono::milliseconds silence{30000};
  // Keep a record of every session, ended ones too, for sessions() and WaitFor. A server
  // that runs for long turns this off: they then see no records.
  bool keepRecords = true;
};

struct KmpFrameRecord {
  uint8_t type = 0;
  uint32_t size = 0;
  std::string data;  // kept only when small
  std::chrono::steady_clock::time_point at;
};

struct KmpSessionRecord {
  std::vector<uint8_t> opening;  // the 46 bytes as received
  bool digestOk = false;
  std::string error;  // why the server refused or stopped reading
  uint8_t requestType = 0xFF;
  std::string requestUrl;
  std::vector<KmpFrameRecord> frames;  // every frame after the request
  bool closingFrame = false;           // a type-0 frame arrived (reading stops there)
  bool readEnded = false;              // reading stopped (goodbye, silence, closed, failed)
  std::chrono::steady_clock::time_point accepted, replied, streamEnd;
  uint64_t tagsSent = 0;
  uint64_t bytesSent = 0;
  // Frames of the given type (keep-alives are type 5).
  size_t count(uint8_t type) const;
};

class KmpServer {
 public:
  explicit KmpServer(KmpServerOptions options = {});
  ~KmpServer();
  KmpServer(const KmpServer&) = delete;
  KmpServer& operator=(const KmpServer&) = delete;

  // Listens on host:port ("0": a free port).
  Error Start(const std::string& host = "127.0.0.1", const std::string& port = "0");
  uint16_t port() const;
  // Closes the listener and all sessions and joins the threads.
  void Stop();

  std::vector<KmpSessionRecord> sessions() const;
  // Waits until pred holds for the records (checked at every change) or the time is up.
  bool WaitFor(const std::function<bool(const std::vector<KmpSessionRecord>&)>& pred,
               std::chrono::milliseconds limit) const;
  // Sessions being served now: their threads still run.
  size_t active() const;
  // Waits until no session is being served, or the time is up.
  bool WaitIdle(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pacelens::loopback
