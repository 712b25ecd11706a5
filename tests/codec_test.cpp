// The frame codec on byte spans, with no socket.
#include "tunnel/codec.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vell {
namespace {

using Bytes = std::vector<uint8_t>;

// The sizes sit around the step where the low byte runs over: 255 encodes as 0, 255 and 256 as 1,
// 0. 258 gives 1, 2, two different nonzero bytes, so swapped bytes cannot pass unnoticed.
TEST(CodecTest, HeaderIsTwoBytesBigEndianBothWays) {
  for (size_t n : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(258), kMaxDatagram}) {
    uint8_t h[kHeaderSize];
    encodeHeader(n, h);
    EXPECT_EQ(h[0], uint8_t(n / 256)) << n;
    EXPECT_EQ(h[1], uint8_t(n % 256)) << n;
    EXPECT_EQ(decodeHeader(h), n);
  }
}

struct SplitCase {
  const char* name;
  Bytes bytes;
  // Counts payload bytes without the header: the four bytes {0, 2, 5, 6} pass a limit of 2.
  size_t limit;
  FrameSplit::Status status;
  Bytes payload;
  // Unless a frame was split off, this is the whole input, header included, so a caller can add
  // bytes and try again.
  Bytes rest;
};

TEST(CodecTest, SplitFirstFrame) {
  const SplitCase cases[] = {
      {"nothing", {}, kMaxDatagram, FrameSplit::kNeedMore, {}, {}},
      {"one header byte", {0}, kMaxDatagram, FrameSplit::kNeedMore, {}, {0}},
      {"keepalive", {0, 0}, kMaxDatagram, FrameSplit::kFrame, {}, {}},
      {"keepalive then more", {0, 0, 0, 1, 7}, kMaxDatagram, FrameSplit::kFrame, {}, {0, 1, 7}},
      {"header only", {0, 3}, kMaxDatagram, FrameSplit::kNeedMore, {}, {0, 3}},
      {"short payload", {0, 3, 1, 2}, kMaxDatagram, FrameSplit::kNeedMore, {}, {0, 3, 1, 2}},
      {"exact frame", {0, 3, 1, 2, 3}, kMaxDatagram, FrameSplit::kFrame, {1, 2, 3}, {}},
      {"frame then part of next", {0, 1, 9, 0}, kMaxDatagram, FrameSplit::kFrame, {9}, {0}},
      // The high byte counts 256 times the low one.
      {"length 256", {1, 0, 1, 2}, kMaxDatagram, FrameSplit::kNeedMore, {}, {1, 0, 1, 2}},
      {"at the limit", {0, 2, 5, 6}, 2, FrameSplit::kFrame, {5, 6}, {}},
      {"over the limit without its payload", {0, 3}, 2, FrameSplit::kTooBig, {}, {0, 3}},
      {"over the limit with its payload",
       {0, 3, 1, 2, 3},
       2,
       FrameSplit::kTooBig,
       {},
       {0, 3, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    // The limit is judged from the header alone: {0, 3} against 2 is too big at once, not a wait
    // for more bytes.
    auto s = splitFirstFrame(c.bytes, c.limit);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(Bytes(s.payload.begin(), s.payload.end()), c.payload) << c.name;
    EXPECT_EQ(Bytes(s.rest.begin(), s.rest.end()), c.rest) << c.name;
    if (c.status != FrameSplit::kFrame) continue;
    // The payload is a view into the input, right after its header.
    EXPECT_EQ(s.payload.data(), c.bytes.data() + kHeaderSize) << c.name;
  }
}

TEST(CodecTest, LargestFrameSplitsWhole) {
  // One byte more than the largest frame, so that exactly this byte must come back as the rest.
  Bytes b(kMaxFrame + 1, 0xab);
  encodeHeader(kMaxDatagram, b.data());
  // With no limit passed, the default must still admit a payload of kMaxDatagram bytes.
  auto s = splitFirstFrame(b);
  ASSERT_EQ(s.status, FrameSplit::kFrame);
  EXPECT_EQ(s.payload.size(), kMaxDatagram);
  EXPECT_EQ(s.rest.size(), 1u);
  s = splitFirstFrame(std::span(b).first(kMaxFrame - 1));
  EXPECT_EQ(s.status, FrameSplit::kNeedMore);
}

}  // namespace
}  // namespace vell
