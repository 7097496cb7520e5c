#include "protocol/FrameCutter.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/HexBytes.h"

namespace VantorServer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Testing::FromHex;

// The receive side as a connection runs it: keep what was carried over, append each read,
// cut, keep the carried bytes for the next read.
class Receiver {
 public:
  void Read(std::span<const std::uint8_t> bytes) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    FrameCutter::Result result = FrameCutter::Cut(held_);
    for (auto& frame : result.Frames) frames_.push_back(std::move(frame));
    dropped_ += result.Dropped;
    held_.erase(held_.begin(), held_.end() - static_cast<std::ptrdiff_t>(result.CarryOver));
  }

  const std::vector<Bytes>& Frames() const { return frames_; }
  const Bytes& Held() const { return held_; }
  std::size_t Dropped() const { return dropped_; }

 private:
  Bytes held_;
  std::vector<Bytes> frames_;
  std::size_t dropped_ = 0;
};

Bytes Frame(std::size_t length, std::uint8_t fill) {
  Bytes frame(length, fill);
  frame[0] = static_cast<std::uint8_t>(length);
  if (length > 1) frame[1] = static_cast<std::uint8_t>(length >> 8);
  return frame;
}

Bytes Concat(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const auto& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// A heartbeat, a short request, a 5-byte frame (the packet layer refuses it, the cutter
// does not), and a frame whose length field uses both bytes.
const std::vector<Bytes> kStream = {
    FromHex("11 00 00 00 05 85 6D 00 00 00 00 00 00 00 00 00 00"),
    FromHex("13 00 00 00 00 65 EA 00 00 00 00 00 00 00 00 00 00 08 05"),
    Frame(5, 0xAA),
    Frame(300, 0xBB),
    Frame(17, 0xDD),
};

TEST(FrameCutterTest, WholeStreamInOneRead) {
  const Bytes all = Concat(kStream);
  const FrameCutter::Result result = FrameCutter::Cut(all);
  EXPECT_EQ(result.Frames, kStream);
  EXPECT_EQ(result.CarryOver, 0u);
  EXPECT_EQ(result.Dropped, 0u);
}

// Every read size from one byte at a time to the whole stream.
TEST(FrameCutterTest, EveryReadSize) {
  const Bytes all = Concat(kStream);
  for (std::size_t readSize = 1; readSize <= all.size(); ++readSize) {
    Receiver receiver;
    for (std::size_t at = 0; at < all.size(); at += readSize) {
      receiver.Read(std::span(all).subspan(at, std::min(readSize, all.size() - at)));
    }
    ASSERT_EQ(receiver.Frames(), kStream) << "read size " << readSize;
    EXPECT_TRUE(receiver.Held().empty());
  }
}

// Two reads split at every offset, including inside a length field.
TEST(FrameCutterTest, SplitAtEveryOffset) {
  const Bytes all = Concat(kStream);
  for (std::size_t split = 0; split <= all.size(); ++split) {
    Receiver receiver;
    receiver.Read(std::span(all).first(split));
    receiver.Read(std::span(all).subspan(split));
    ASSERT_EQ(receiver.Frames(), kStream) << "split at " << split;
  }
}

TEST(FrameCutterTest, IncompleteInput) {
  {
    const Bytes one = FromHex("11");
    const auto result = FrameCutter::Cut(one);
    EXPECT_TRUE(result.Frames.empty());
    EXPECT_EQ(result.CarryOver, 1u);
    EXPECT_EQ(result.PendingFrameLength, 0u);
  }
  {
    // A frame that only a grown buffer could hold: the length is known before anything is kept.
    const Bytes start = FromHex("FF FF 00 00 05");
    const auto result = FrameCutter::Cut(start);
    EXPECT_TRUE(result.Frames.empty());
    EXPECT_EQ(result.CarryOver, 5u);
    EXPECT_EQ(result.PendingFrameLength, 65535u);
  }
  {
    // One complete frame, then the first bytes of the next.
    Bytes held = kStream[0];
    held.push_back(0x13);
    held.push_back(0x00);
    held.push_back(0x00);
    const auto result = FrameCutter::Cut(held);
    ASSERT_EQ(result.Frames.size(), 1u);
    EXPECT_EQ(result.CarryOver, 3u);
    EXPECT_EQ(result.PendingFrameLength, 19u);
  }
  EXPECT_EQ(FrameCutter::Cut({}).CarryOver, 0u);
}

// The second byte of a 1-byte frame's length is the next frame's first byte.
TEST(FrameCutterTest, OneByteFrame) {
  const Bytes held = FromHex("01 00 11");
  const auto result = FrameCutter::Cut(held);
  EXPECT_EQ(result.Frames, (std::vector<Bytes>{FromHex("01")}));
  EXPECT_EQ(result.CarryOver, 2u);
  EXPECT_EQ(result.PendingFrameLength, 0x1100u);
}

TEST(FrameCutterTest, ZeroLengthEndsTheCutAndDropsTheRest) {
  Bytes held = Concat({kStream[0], kStream[1]});
  const std::size_t rest = 2 + kStream[0].size();
  held.push_back(0x00);
  held.push_back(0x00);
  held.insert(held.end(), kStream[0].begin(), kStream[0].end());
  const auto result = FrameCutter::Cut(held);
  EXPECT_EQ(result.Frames, (std::vector<Bytes>{kStream[0], kStream[1]}));
  EXPECT_EQ(result.CarryOver, 0u);
  EXPECT_EQ(result.Dropped, rest);
}

TEST(FrameCutterTest, OnlyTheLowHalfOfTheSizeFieldCounts) {
  // Size field 0x00010013: a receiver cuts 19 bytes.
  const Bytes frame = FromHex("13 00 01 00 00 65 EA 00 00 00 00 00 00 00 00 00 00 08 05");
  Bytes held = Concat({frame, kStream[0]});
  const auto result = FrameCutter::Cut(held);
  EXPECT_EQ(result.Frames, (std::vector<Bytes>{frame, kStream[0]}));
}

}  // namespace
}  // namespace VantorServer
