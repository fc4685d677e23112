/*
 * Drives a channel directly, without sockets, and compares what each player receives with what was
 * published. A test claims the channel, publishes tags one by one and ends with unpublish or stop,
 * while players join before or between those steps. Every drain call comes after that end, so it
 * reads what was queued and then meets the end of the stream.
 */
#include "tools/pacelens-source/channel.h"

#include <gtest/gtest.h>

#include "tools/pacelens-source/stream.h"

namespace pacelens::source {
namespace {

std::vector<Tag> generated(double seconds, Codecs codecs = {}) {
  std::vector<Tag> tags;
  Stream::Cursor cursor(Stream::Generated(seconds, codecs));
  Tag tag;
  while (cursor.next(tag)) tags.push_back(tag);
  return tags;
}

// What the player has been given so far, until its queue is empty; the end of its stream
// shows as ended.
std::vector<Tag> drain(Subscriber& player, size_t count) {
  std::vector<Tag> out;
  std::shared_ptr<const Tag> tag;
  while (out.size() < count && player.next(tag)) out.push_back(*tag);
  return out;
}

// An AVC sequence header also has frame type 1 (0x17 0x00), so the second byte must be 1, coded
// picture data, for a match: 0x17 0x01.
bool isVideoKey(const Tag& t) { return t.type == 9 && (t.data[0] >> 4) == 1 && t.data[1] == 1; }

TEST(Channel, PlayersJoinAtAKeyframeAfterMetadataAndHeaders) {
  const std::vector<Tag> tags = generated(5);
  ASSERT_EQ(tags[0].type, 18);
  Channel channel("live/stream");
  auto early = channel.join();  // before the publisher: gets everything
  ASSERT_TRUE(channel.claim());
  std::shared_ptr<Subscriber> late;
  size_t lateJoinedAt = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    // The late player comes mid-GOP, after the first keyframe and a few frames.
    if (i == 20) {
      late = channel.join();
      lateJoinedAt = i;
    }
    channel.publish(tags[i]);
  }
  channel.unpublish();

  EXPECT_EQ(drain(*early, tags.size() + 1), tags);
  EXPECT_FALSE(early->dropped());

  size_t key = lateJoinedAt;
  while (!isVideoKey(tags[key])) ++key;
  ASSERT_EQ(tags[key].timestamp, 2000u);
  std::vector<Tag> want;
  // The late player gets the metadata and both sequence headers with unchanged bytes but the
  // keyframe's timestamp, 2000, so its stream does not start with a jump from 0.
  for (size_t header : {0, 1, 2})
    want.emplace_back(tags[header].type, 2000, tags[header].storage());
  want.insert(want.end(), tags.begin() + long(key), tags.end());
  EXPECT_EQ(drain(*late, tags.size() + 1), want);
}

TEST(Channel, WithoutVideoAPlayerStartsAtTheNextAudioFrame) {
  Channel channel("radio");
  ASSERT_TRUE(channel.claim());
  const Tag header(8, 0, {0xAF, 0x00, 0x12, 0x10});
  channel.publish(header);
  channel.publish(Tag(8, 23, {0xAF, 0x01, 0x21}));
  auto player = channel.join();
  channel.publish(Tag(8, 46, {0xAF, 0x01, 0x22}));
  channel.unpublish();
  // The frame at 23 came before the join and is skipped. The stored header is repeated with the
  // time of the frame it precedes, 46 instead of 0.
  const std::vector<Tag> want{Tag(8, 46, {0xAF, 0x00, 0x12, 0x10}), Tag(8, 46, {0xAF, 0x01, 0x22})};
  EXPECT_EQ(drain(*player, 10), want);
}

TEST(Channel, APlayerTooFarBehindIsDroppedAndTheOthersGoOn) {
  const std::vector<Tag> tags = generated(4);
  size_t total = 0;
  for (const Tag& t : tags) total += t.data.size();
  // The slow player never reads, so its queue must outgrow half the stream's bytes; the reader's
  // stays short.
  Channel channel("live/stream", total / 2);
  auto slow = channel.join();
  auto reader = channel.join();
  ASSERT_TRUE(channel.claim());
  // The reader takes each tag as it comes, from the first keyframe (the fourth tag) on.
  ASSERT_TRUE(isVideoKey(tags[3]));
  std::vector<Tag> read;
  std::shared_ptr<const Tag> tag;
  for (size_t i = 0; i < tags.size(); ++i) {
    channel.publish(tags[i]);
    // No read is due before the keyframe, which releases four tags at once: metadata, two headers
    // and itself. After that each publish yields one, so the reads add up to tags.size().
    for (size_t n = i < 3 ? 0 : i == 3 ? 4 : 1; n > 0; --n) {
      ASSERT_TRUE(reader->next(tag));
      read.push_back(*tag);
    }
  }
  EXPECT_TRUE(slow->dropped());
  EXPECT_FALSE(slow->next(tag)) << "a dropped player's stream ends at once";
  EXPECT_FALSE(reader->dropped());
  EXPECT_EQ(read, tags);
}

TEST(Channel, OnePublisherAtATimeAndItsLeavingEndsThePlays) {
  Channel channel("live/stream");
  ASSERT_TRUE(channel.claim());
  EXPECT_FALSE(channel.claim()) << "a second publisher of the same name";
  auto player = channel.join();
  channel.publish(Tag(8, 0, {0xAF, 0x01, 0x21}));
  channel.unpublish();
  EXPECT_EQ(drain(*player, 10).size(), 1u) << "what was queued arrives, then the end";
  EXPECT_EQ(channel.players(), 0u);

  // The name is free again; its old headers are gone.
  auto next = channel.join();
  ASSERT_TRUE(channel.claim());
  channel.publish(Tag(8, 5000, {0xAF, 0x01, 0x23}));
  channel.stop();
  EXPECT_EQ(drain(*next, 10), std::vector<Tag>{Tag(8, 5000, {0xAF, 0x01, 0x23})});
  EXPECT_FALSE(channel.claim()) << "stopped";
  std::shared_ptr<const Tag> tag;
  // Joining a stopped channel still gives a player, but its stream is already over.
  EXPECT_FALSE(channel.join()->next(tag));
}

TEST(Channel, SetDataFrameIsTheServersNotThePlayers) {
  const std::vector<uint8_t> onMetaData{0x02, 0x00, 0x0a, 'o', 'n', 'M', 'e',
                                        't',  'a',  'D',  'a', 't', 'a', 0x08};
  std::vector<uint8_t> published{0x02, 0x00, 0x0d, '@', 's', 'e', 't', 'D',
                                 'a',  't',  'a',  'F', 'r', 'a', 'm', 'e'};
  published.insert(published.end(), onMetaData.begin(), onMetaData.end());
  // Exactly the first 16 bytes go: the AMF0 string marker 0x02, the two-byte length 0x000d and the
  // 13 characters of the name.
  EXPECT_EQ(WithoutSetDataFrame(published), onMetaData);
  EXPECT_EQ(WithoutSetDataFrame(onMetaData), onMetaData);
}

}  // namespace
}  // namespace pacelens::source
