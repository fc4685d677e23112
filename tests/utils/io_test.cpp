/*
 * Runs ReadFull, BufferedReader and MemoryReader over scripted in-memory data, so that short
 * reads, time-outs and ends fall at chosen points. TrickleSource cuts its data into small pieces,
 * and two local sources add a count of reads or a list of replies. ReadFull pulls the bytes,
 * straight from a source or through a BufferedReader, and the tests compare what arrived or the
 * error that ended the call.
 */
#include "utils/io.h"

#include <gtest/gtest.h>

#include <string>

namespace pacelens {
namespace {

// Hands out at most `step` bytes per read, then a chosen error at the end.
class TrickleSource : public ByteSource {
 public:
  TrickleSource(std::string data, size_t step, Error end = ErrEOF())
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    // The end comes alone, with no bytes, and again on each later read because pos_ stays put.
    if (pos_ >= data_.size()) return {0, end_};
    // For "abcdEF" with step 3, a 4-byte buffer gets 3 bytes; a 1-byte buffer after it gets 1, the
    // smallest of 1, 3 and 3.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  Error end_;
};

TEST(ReadFull, EndsAsEOFOrUnexpectedEOF) {
  uint8_t buf[4];
  TrickleSource empty("", 1);
  EXPECT_EQ(ReadFull(empty, buf).text(), "EOF");
  // Three of the four bytes arrive, so the plain end turns into an unexpected one; another error
  // keeps its text even after a partial read.
  TrickleSource partial("abc", 1);
  EXPECT_EQ(ReadFull(partial, buf).text(), "unexpected EOF");
  TrickleSource failing("ab", 1, Error("connection reset"));
  EXPECT_EQ(ReadFull(failing, buf).text(), "connection reset");
  TrickleSource whole("abcdEF", 3);
  EXPECT_FALSE(ReadFull(whole, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "abcd");
}

TEST(BufferedReader, SameBytesWhateverTheReadSizes) {
  std::string data;
  // 7 is odd, so the values pass through all 256 bytes before repeating: a lost or doubled run
  // shifts what follows unless its length is a multiple of 256.
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i * 7));
  for (size_t step : {1u, 5u, 4096u, 9000u}) {
    TrickleSource src(data, step);
    BufferedReader reader(src);
    std::string got;
    for (size_t want : {1u, 100u, 5000u, 3u}) {
      std::vector<uint8_t> buf(want);
      ASSERT_FALSE(ReadFull(reader, buf));
      got.append(buf.begin(), buf.end());
    }
    // 1 + 100 + 5000 + 3 = 5104 bytes are taken by now, so 4896 remain.
    std::vector<uint8_t> rest(data.size() - got.size());
    ASSERT_FALSE(ReadFull(reader, rest));
    got.append(rest.begin(), rest.end());
    EXPECT_EQ(got, data) << "step " << step;
    uint8_t b;
    EXPECT_EQ(ReadFull(reader, std::span(&b, 1)).text(), "EOF");
  }
}

// The hook runs before every read of the source (small reads through the buffer and large
// ones past it), and never while the buffer still holds bytes.
TEST(BufferedReader, WaitHookRunsOnlyBeforeReadsOfTheSource) {
  std::string data(10000, 'x');
  struct Counting : TrickleSource {
    using TrickleSource::TrickleSource;
    // Set by the hook and cleared by each read, so one hook call vouches for a single read.
    bool hooked = false;
    int unhooked = 0;
    int reads = 0;
    IoResult Read(std::span<uint8_t> buf) override {
      ++reads;
      if (!hooked) ++unhooked;
      hooked = false;
      return TrickleSource::Read(buf);
    }
  } src(data, 3000);
  BufferedReader reader(src);
  int hooks = 0;
  reader.setWaitHook([&] {
    ++hooks;
    src.hooked = true;
  });
  std::vector<uint8_t> small(10), large(5000);
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(ReadFull(reader, small));  // 3000 bytes
  ASSERT_FALSE(ReadFull(reader, large));                                // past the buffer
  std::vector<uint8_t> rest(data.size() - 8000);
  ASSERT_FALSE(ReadFull(reader, rest));
  EXPECT_EQ(src.unhooked, 0);
  // Equality also catches a hook call with no read after it.
  EXPECT_EQ(hooks, src.reads);
  EXPECT_LE(src.reads, 5);  // 3000 + 3000 + 2000 + 2000, at most one read more
}

// fill waits for a first byte without taking it; a time-out leaves the reader usable,
// any other end stays.
TEST(BufferedReader, FillKeepsTheByteAndForgetsATimeOut) {
  struct Timing : ByteSource {
    std::vector<IoResult> replies;  // in order; then EOF
    IoResult Read(std::span<uint8_t> buf) override {
      if (replies.empty()) return {0, ErrEOF()};
      IoResult r = replies.front();
      replies.erase(replies.begin());
      // The count is not cut to the buffer, so a scripted reply has to fit it.
      if (r.n > 0) std::fill_n(buf.begin(), r.n, uint8_t('a'));
      return r;
    }
  } src;
  src.replies = {{0, Error(ErrorKind::kTimeout, "i/o timeout")}, {2, {}}};
  BufferedReader reader(src);
  EXPECT_TRUE(reader.fill().is(ErrorKind::kTimeout));
  ASSERT_FALSE(reader.fill());
  EXPECT_EQ(reader.buffered(), 2u);
  ASSERT_FALSE(reader.fill()) << "a byte held: no read";
  std::vector<uint8_t> two(2);
  ASSERT_FALSE(ReadFull(reader, two));
  EXPECT_EQ(two, (std::vector<uint8_t>{'a', 'a'}));
  EXPECT_TRUE(isEOF(reader.fill()));
  EXPECT_TRUE(isEOF(reader.fill()));
}

TEST(MemoryReader, ViewsAndEnds) {
  const uint8_t data[] = {1, 2, 3};
  MemoryReader r(data);
  std::span<const uint8_t> v;
  EXPECT_FALSE(r.ReadView(2, v));
  EXPECT_EQ(v.size(), 2u);
  // One byte is left of the two asked for. The failed call uses it up, which is why the next one
  // finds the plain end.
  EXPECT_EQ(r.ReadView(2, v).text(), "unexpected EOF");
  EXPECT_EQ(r.ReadView(1, v).text(), "EOF");
}

}  // namespace
}  // namespace pacelens
