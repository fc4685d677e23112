/*
 * Serves each HTTP client its own play of the upstream URL, written out again as FLV with some
 * video frames left out and the timestamps shifted. The server's handler makes a Feed per request,
 * and the reply pulls one chunk at a time from it until the play ends. Relay and feeds share a
 * State, which holds the drop records and the players that the relay's destructor interrupts.
 */
#include "tests/support/flv_rewrite_relay.h"

#include <cstdio>

#include "loopback/web_server.h"
#include "protocol/flv/flv.h"
#include "tools/pacelens/frame/frame.h"
#include "tools/pacelens/player.h"
#include "tools/pacelens/transports.h"

namespace pacelens::test {

struct FlvRewriteRelay::State {
  // Both are set before the server is made and only read afterwards, so they need no lock.
  std::string upstream;
  FlvRewrite rewrite;
  mutable std::mutex mu;  // guards what follows
  std::vector<uint64_t> dropped;
  std::vector<uint32_t> droppedDts;
  std::vector<Player*> players;  // the plays under way, to interrupt at the end
  bool stopping = false;
};

namespace {

// One HTTP chunk.
std::string chunk(const uint8_t* data, size_t n) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return std::string(size) + std::string(reinterpret_cast<const char*>(data), n) + "\r\n";
}

// One client's stream: the upstream play, tag by tag, as the reply's pieces.
class Feed {
 public:
  explicit Feed(std::shared_ptr<FlvRewriteRelay::State> state) : state_(std::move(state)) {}
  ~Feed() {
    {
      // The player leaves the list before it is closed and destroyed, so the relay's destructor
      // cannot interrupt one that is gone.
      std::lock_guard lock(state_->mu);
      std::erase(state_->players, player_.get());
    }
    if (player_) player_->Close();
  }

  bool next(std::string& piece) {
    if (ended_) return false;
    // The upstream is opened on the first pull. If that fails, the client still gets a complete
    // body: the FLV header, then the last chunk.
    if (!player_ && !open()) return end(piece);
    TimedPacket p;
    while (!player_->Next(p)) {
      ParseFrame(p.pkt, frame_);
      if (frame_.video() && frame_.coded() && !frame_.keyframe()) {
        const int every = state_->rewrite.dropEvery;
        // With dropEvery at 3, inter frames 3, 6 and 9 are lost; keyframes and audio pass without
        // being counted.
        if (every > 0 && ++inter_ % every == 0) {
          std::lock_guard lock(state_->mu);
          // Frames without a mark are recorded by timestamp alone, so dropped can be shorter than
          // droppedDts and their indexes need not match.
          if (frame_.mark) state_->dropped.push_back(frame_.mark->seq);
          state_->droppedDts.push_back(frame_.dts);
          continue;
        }
      }
      AVPacket out = p.pkt;
      // The sum wraps at 32 bits: 4294967290 shifted by 10 becomes 4.
      out.Timestamp = uint32_t(out.Timestamp + state_->rewrite.shiftMs);
      const std::vector<uint8_t> tag = flv::CreateTag(out);
      piece = chunk(tag.data(), tag.size());
      return true;
    }
    return end(piece);
  }

 private:
  bool open() {
    PlayTarget target;
    if (ParseTarget(state_->upstream, target) || !target.transport) return false;
    auto player = NewPlayer(target, {}, nullptr);
    {
      std::lock_guard lock(state_->mu);
      // Checking and registering under one lock means the destructor either finds this player or
      // has already set stopping. Registering before Open lets an interrupt reach a play that is
      // still opening.
      if (state_->stopping) return false;
      state_->players.push_back(player.get());
    }
    player_ = std::move(player);
    return !player_->Open();
  }
  // The last chunk, then nothing more.
  bool end(std::string& piece) {
    ended_ = true;
    piece = "0\r\n\r\n";
    return true;
  }

  std::shared_ptr<FlvRewriteRelay::State> state_;
  std::unique_ptr<Player> player_;
  MediaFrame frame_;
  int64_t inter_ = 0;
  bool ended_ = false;
};

}  // namespace

FlvRewriteRelay::FlvRewriteRelay(std::string upstream, FlvRewrite rewrite)
    : state_(std::make_shared<State>()) {
  state_->upstream = std::move(upstream);
  state_->rewrite = rewrite;
  server_ = std::make_unique<loopback::HttpServer>([state = state_](const std::string&) {
    const auto header = flv::CreateHeader();
    loopback::HttpReply reply;
    reply.pieces = {
        "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunk(header.data(), header.size())};
    auto feed = std::make_shared<Feed>(state);
    reply.more = [feed](std::string& piece, const loopback::ClientGone&) {
      return feed->next(piece);
    };
    return reply;
  });
}

FlvRewriteRelay::~FlvRewriteRelay() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (Player* p : state_->players) p->Interrupt();
  }
  // This runs after the lock is released, because a Feed's destructor takes the same lock.
  server_.reset();
}

std::string FlvRewriteRelay::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + "/live/stream.flv";
}

std::vector<uint64_t> FlvRewriteRelay::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

std::vector<uint32_t> FlvRewriteRelay::droppedDts() const {
  std::lock_guard lock(state_->mu);
  return state_->droppedDts;
}

}  // namespace pacelens::test
