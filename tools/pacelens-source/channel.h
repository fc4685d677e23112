// One relayed stream: what its publisher sends, fanned out to its players as it arrives.
// No I/O: the relay's servers (a thread per connection) push tags in and take them out.
//
// A player that joins gets the metadata and the sequence headers first, stamped with the
// time of the tag they precede, then the live tags from the next video keyframe on (from
// the next tag when the stream has no video), as live servers do. Each player's queue is
// bounded in bytes: a player that falls that far behind is dropped, so one slow player
// never holds the publisher up nor grows the relay's memory.
//
//   auto player = channel.join();
//   std::shared_ptr<const Tag> tag;
//   while (player->next(tag, clientGone)) send(*tag);
//   channel.leave(player);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protocol/flv/flv.h"

namespace pacelens::source {

using Tag = flv::Tag;

// What a player's queue may hold before the player is dropped.
inline constexpr size_t kPlayerQueueLimit = 16u << 20;
// How often a player waiting for its next tag checks whether its client is still there:
// nothing else tells a server thread that waits on a name nobody publishes.
inline constexpr std::chrono::milliseconds kClientCheck{200};

class Channel;

// One player's place in a channel.
class Subscriber {
 public:
  // Waits for the next tag. False at the end: the publisher left, the player was dropped,
  // the relay stops, or clientGone (asked every kClientCheck while no tag comes) says the
  // player's client has left.
  bool next(std::shared_ptr<const Tag>& tag, const std::function<bool()>& clientGone = {});
  // The player fell behind by more than the queue limit and was dropped.
  bool dropped() const;

 private:
  friend class Channel;
  explicit Subscriber(Channel& channel) : channel_(channel) {}

  Channel& channel_;
  // Guarded by the channel's mutex.
  std::deque<std::shared_ptr<const Tag>> queue_;
  size_t queuedBytes_ = 0;
  bool waitingForKey_ = true;
  bool ended_ = false;
  bool dropped_ = false;
};

class Channel {
 public:
  // name: as the relay's log lines show it; queueLimit: each player's queue, in bytes.
  explicit Channel(std::string name, size_t queueLimit = kPlayerQueueLimit);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Takes the channel for one publisher: false while another one publishes on it.
  bool claim();
  // A tag from the publisher, as it arrived (audio, video or script data).
  void publish(Tag tag);
  // The publisher left: every player's stream ends, and the channel is free for the next
  // publisher (players that join meanwhile wait for it).
  void unpublish();
  // Ends every player's stream for good: the relay stops.
  void stop();

  // A new player; it waits for the publisher when there is none yet.
  std::shared_ptr<Subscriber> join();
  void leave(const std::shared_ptr<Subscriber>& player);

  bool publishing() const;
  size_t players() const;

 private:
  friend class Subscriber;
  void push(Subscriber& player, std::shared_ptr<const Tag> tag);
  void endAll();

  const std::string name_;
  const size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool publishing_ = false;
  bool stopped_ = false;
  // What a joining player gets first.
  std::shared_ptr<const Tag> metadata_, videoHeader_, audioHeader_;
  std::vector<std::shared_ptr<Subscriber>> players_;
};

// "@setDataFrame" in front of onMetaData, as publishers send it, is the publisher's
// instruction to the server: players get the onMetaData that follows. A body without it
// comes back as it is.
std::vector<uint8_t> WithoutSetDataFrame(std::span<const uint8_t> body);

}  // namespace pacelens::source
