/*
 * Tests the byte-level helpers that read from a ByteSource and write to a sink. The main concerns
 * are telling a clean end of input from a cut-off one, and not letting a declared length decide
 * how much memory is allocated. CountingSource makes the second visible by recording how the
 * reading code asks for data.
 */
#include "protocol/amf/util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/amf/amf_test_util.h"

namespace pacelens::amf {
namespace {

using testing::Hex;

// Counts read requests and remembers the largest one; delivers at most `step` bytes.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(std::vector<uint8_t> data, size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  IoResult Read(std::span<uint8_t> buf) override {
    ++requests;
    // Records the size asked for, not the size delivered, since that shows how large a buffer the
    // caller had already set aside.
    largest = std::max(largest, buf.size());
    // EOF comes only on a request made after the data ran out; a short delivery carries no error,
    // so the caller has to compare counts itself.
    if (pos_ >= data_.size()) return {0, ErrEOF()};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, {}};
  }
  int requests = 0;
  size_t largest = 0;

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(ReadBytes, ZeroBytesMakesNoRequestEvenAtTheEnd) {
  CountingSource src({});
  auto [bytes, err] = ReadBytes(src, 0);
  EXPECT_FALSE(err);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(src.requests, 0);
}

// No data at all is reported as plain EOF, while a partial read names both counts.
TEST(ReadBytes, ShortAndFailedReads) {
  struct Case {
    std::vector<uint8_t> data;
    size_t step;
    size_t n;
    std::string err;
  } cases[] = {
      {Hex("01 02 03"), SIZE_MAX, 4, "decode read bytes failed: expected 4 got 3"},
      {{}, SIZE_MAX, 4, "EOF"},
      // One request: a source that trickles is a short read, not retried.
      {Hex("01 02 03 04"), 1, 4, "decode read bytes failed: expected 4 got 1"},
      {Hex("01 02 03 04"), SIZE_MAX, 4, ""},
  };
  for (const auto& c : cases) {
    CountingSource src(c.data, c.step);
    auto [bytes, err] = ReadBytes(src, c.n);
    EXPECT_EQ(err.text(), c.err) << c.n;
    EXPECT_EQ(src.requests, 1);
    if (!err) {
      EXPECT_EQ(bytes, c.data);
    }
  }
}

TEST(ReadBytes, DeclaredLengthBeyondTheDataDoesNotAllocateIt) {
  // A long string may declare up to 4 GiB; only what the body holds is ever buffered.
  CountingSource src(std::vector<uint8_t>(10, 0xAB));
  auto [bytes, err] = ReadBytes(src, 0xFFFFFFFFu);
  EXPECT_EQ(err.text(), "decode read bytes failed: expected 4294967295 got 10");
  EXPECT_LE(src.largest, 64u * 1024);
  EXPECT_LE(bytes.capacity(), 64u * 1024);
}

// 300000 bytes exceed the 64 KiB request limit checked above, so the result has to be joined from
// several pieces in order.
TEST(ReadBytes, LargeReadsComeBackWhole) {
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  MemoryReader r(data);
  auto [bytes, err] = ReadBytes(r, data.size());
  EXPECT_FALSE(err);
  EXPECT_EQ(bytes, data);
  auto [more, merr] = ReadBytes(r, 1);
  EXPECT_EQ(merr.text(), "EOF");
}

// Zero is also the AMF0 number marker, so a caller must look at the error before using the byte.
TEST(ReadByte, MarkerIsZeroOnError) {
  MemoryReader empty;
  auto [b, err] = ReadMarker(empty);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(err.text(), "EOF");
  auto in = Hex("2A");
  MemoryReader r(in);
  auto [b2, err2] = ReadByte(r);
  EXPECT_EQ(b2, 0x2A);
  EXPECT_FALSE(err2);
}

TEST(AssertMarker, Cases) {
  MemoryReader empty;
  EXPECT_FALSE(AssertMarker(empty, false, 9)) << "no check reads nothing";
  EXPECT_EQ(AssertMarker(empty, true, 9).text(), "EOF");
  auto in = Hex("05 09");
  MemoryReader r(in);
  // The mismatched 05 is consumed, not put back, which is why the next call sees 09 and succeeds.
  EXPECT_EQ(AssertMarker(r, true, 9).text(), "decode assert marker failed: expected 9 got 5");
  EXPECT_FALSE(AssertMarker(r, true, 9));
  EXPECT_EQ(r.remaining(), 0u);
}

// Running out before the first byte gives EOF; running out inside the value gives unexpected EOF.
// The 12-byte input is then read as an eight-byte double and a four-byte integer, both big-endian.
TEST(FixedWidth, EOFBeforeAndUnexpectedEOFInside) {
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  double d = 0;
  auto one = Hex("01");
  MemoryReader r1(one);
  EXPECT_EQ(ReadUint16(r1, u16).text(), "unexpected EOF");
  MemoryReader r2;
  EXPECT_EQ(ReadUint32(r2, u32).text(), "EOF");
  auto num = Hex("3F F0 00 00 00 00 00 00 00 01 00 02");
  MemoryReader r3(num);
  EXPECT_FALSE(ReadFloat64(r3, d));
  EXPECT_EQ(d, 1.0);
  EXPECT_FALSE(ReadUint32(r3, u32));
  EXPECT_EQ(u32, 0x00010002u);
}

TEST(Write, SinkErrorsPassThrough) {
  // The sink goes on refusing after its first failure, so both calls below report it.
  testing::FailingSink sink(1);
  EXPECT_EQ(WriteByte(sink, 1).text(), "sink full");
  EXPECT_EQ(WriteMarker(sink, 1).text(), "sink full");
  MemoryWriter w;
  EXPECT_FALSE(WriteMarker(w, 0x0A));
  EXPECT_EQ(WriteBytes(w, Hex("01 02")).n, 2u);
  EXPECT_EQ(w.data(), Hex("0A 01 02"));
}

}  // namespace
}  // namespace pacelens::amf
