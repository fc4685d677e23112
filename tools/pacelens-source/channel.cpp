/*
 * Moves tags from one publisher's thread to the queues of many player threads. publish prepares a
 * tag before locking, then under mu_ remembers it if it is metadata or a sequence header and
 * pushes it to the players; next sleeps on cv_ and takes tags out. That one mutex guards the
 * channel's state and its subscribers' fields alike. Queues share immutable tags, so a body is
 * stored once however many players wait for it. A publisher must claim the channel before its tags
 * count; unpublish frees it again, while stop is final.
 */
#include "tools/pacelens-source/channel.h"

#include <algorithm>
#include <cstring>

#include "protocol/flv/codec.h"
#include "utils/log/log.h"

namespace pacelens::source {

namespace {

// The AMF0 string "@setDataFrame": marker 02, length 00 0d, the text.
constexpr uint8_t kSetDataFrame[] = {0x02, 0x00, 0x0d, '@', 's', 'e', 't', 'D',
                                     'a',  't',  'a',  'F', 'r', 'a', 'm', 'e'};

// The same tag at another time: a header sent to a joining player.
std::shared_ptr<const Tag> restamped(const std::shared_ptr<const Tag>& tag, uint32_t timestamp) {
  return std::make_shared<const Tag>(tag->type, timestamp,
                                     std::vector<uint8_t>(tag->data.begin(), tag->data.end()));
}

}  // namespace

std::vector<uint8_t> WithoutSetDataFrame(std::span<const uint8_t> body) {
  const size_t n = sizeof kSetDataFrame;
  // The prefix is 16 bytes (1 + 2 + 13). A body of just those 16 has nothing after them and is
  // left whole.
  if (body.size() > n && std::memcmp(body.data(), kSetDataFrame, n) == 0) body = body.subspan(n);
  return std::vector<uint8_t>(body.begin(), body.end());
}

bool Subscriber::next(std::shared_ptr<const Tag>& tag, const std::function<bool()>& clientGone) {
  std::unique_lock lock(channel_.mu_);
  const auto ready = [&] { return !queue_.empty() || ended_ || dropped_; };
  while (!channel_.cv_.wait_for(lock, kClientCheck, ready)) {
    if (!clientGone) continue;
    // The check may block on the connection for a moment: not under the channel's lock.
    lock.unlock();
    const bool gone = clientGone();
    lock.lock();
    // A tag may have come while the lock was released; it is then still handed over, and a later
    // wait asks again.
    if (gone && !ready()) return false;
  }
  // A player whose stream ended first drains its queue, whereas a dropped one stops at once.
  if (dropped_ || queue_.empty()) return false;
  tag = std::move(queue_.front());
  queue_.pop_front();
  // Read through tag, since the move left the queue's front empty. This balances the addition in
  // push.
  queuedBytes_ -= tag->data.size();
  return true;
}

bool Subscriber::dropped() const {
  std::lock_guard lock(channel_.mu_);
  return dropped_;
}

Channel::Channel(std::string name, size_t queueLimit)
    : name_(std::move(name)), queueLimit_(queueLimit) {}

bool Channel::claim() {
  std::lock_guard lock(mu_);
  if (publishing_ || stopped_) return false;
  publishing_ = true;
  return true;
}

// The caller holds mu_.
void Channel::push(Subscriber& player, std::shared_ptr<const Tag> tag) {
  if (player.dropped_ || player.ended_) return;
  // With a limit of 100 and 80 queued, a tag of 20 is kept and one of 21 drops the player. A tag
  // larger than the whole limit does so even on an empty queue.
  if (player.queuedBytes_ + tag->data.size() > queueLimit_) {
    log::Error("relay %s: a player fell %d bytes behind and was dropped", name_,
               player.queuedBytes_ + tag->data.size());
    player.dropped_ = true;
    player.queue_.clear();
    player.queuedBytes_ = 0;
    return;
  }
  player.queuedBytes_ += tag->data.size();
  player.queue_.push_back(std::move(tag));
}

void Channel::publish(Tag in) {
  // Done before the tag is shared, so live players and later joiners both get the stripped body.
  if (in.type == flv::kTagScript) in.setData(WithoutSetDataFrame(in.data));
  auto tag = std::make_shared<const Tag>(std::move(in));
  const flv::MediaTag media = flv::ParseMediaTag(tag->type, tag->data);
  const bool header = !media.tracks.empty() && media.tracks[0].sequenceHeader;
  const bool keyframe = media.video && media.frameType == flv::kFrameTypeKey &&
                        !media.tracks.empty() &&
                        media.tracks[0].kind == flv::PacketKind::kCodedFrames;

  std::lock_guard lock(mu_);
  // Tags that arrive after unpublish or stop are discarded and cannot bring back headers that
  // unpublish cleared.
  if (!publishing_) return;
  if (tag->type == flv::kTagScript) metadata_ = tag;
  if (header) (media.video ? videoHeader_ : audioHeader_) = tag;
  // A player starts at a video keyframe; without video, at the next tag.
  const bool startsPlay = videoHeader_ ? keyframe : !header && tag->type != flv::kTagScript;
  for (const auto& player : players_) {
    if (player->waitingForKey_) {
      if (!startsPlay) continue;
      player->waitingForKey_ = false;
      for (const auto* first : {&metadata_, &videoHeader_, &audioHeader_}) {
        // If one of these passes the limit, the player is dropped and the remaining pushes return
        // at once.
        if (*first) push(*player, restamped(*first, tag->timestamp));
      }
    }
    push(*player, tag);
  }
  cv_.notify_all();
}

// The caller holds mu_. Players leave the list, but their threads still own them and can drain
// what is queued.
void Channel::endAll() {
  for (const auto& player : players_) player->ended_ = true;
  players_.clear();
  cv_.notify_all();
}

void Channel::unpublish() {
  std::lock_guard lock(mu_);
  publishing_ = false;
  // Otherwise players of the next publisher would start with this one's headers.
  metadata_.reset();
  videoHeader_.reset();
  audioHeader_.reset();
  endAll();
}

void Channel::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  publishing_ = false;
  endAll();
}

std::shared_ptr<Subscriber> Channel::join() {
  // The constructor is private and open to Channel as a friend, which make_shared is not. The
  // subscriber keeps a reference, so the channel must outlive it.
  std::shared_ptr<Subscriber> player(new Subscriber(*this));
  std::lock_guard lock(mu_);
  if (stopped_) {
    // Its first next returns false instead of waiting for a publisher that claim would refuse.
    player->ended_ = true;
  } else {
    players_.push_back(player);
  }
  return player;
}

void Channel::leave(const std::shared_ptr<Subscriber>& player) {
  std::lock_guard lock(mu_);
  // Does nothing if endAll has already removed the player.
  std::erase(players_, player);
}

bool Channel::publishing() const {
  std::lock_guard lock(mu_);
  return publishing_;
}

size_t Channel::players() const {
  std::lock_guard lock(mu_);
  return players_.size();
}

}  // namespace pacelens::source
