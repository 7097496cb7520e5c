// The bytes of one game-client connection's stream that have arrived and not yet left as
// frames, and the two reads that bring more: the idle read into a few bytes of its own, and
// the read that grows a frame longer than the buffer. Where a frame ends, FrameCutter decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace VantorServer {

// Owning thread only.
class ReceivedBytes {
 public:
  // The most that one pass of cutting holds; a longer frame is grown on its own.
  static constexpr std::size_t kBufferSize = 8192;

  // The complete frames of one read, in stream order, and how the read ended behind them:
  // eof when the peer has closed, another error when the read failed.
  struct Frames {
    std::vector<std::vector<std::uint8_t>> Complete;
    boost::system::error_code Error;
  };

  // An idle connection waits with a read into these few bytes rather than with a readiness
  // wait: the reactor re-arms a readiness wait with a system call every time, while a pending
  // read costs nothing until the bytes come (a heartbeat every 10 s on each of thousands of
  // connections).
  boost::asio::mutable_buffer IdleReadTarget() { return boost::asio::buffer(idleRead_.data(), IdleRoom()); }
  // After the idle read has put `count` bytes into its target: the rest of what arrived is
  // read in the same turn, up to the buffer's size, and all of it is cut.
  Frames TakeIdleRead(boost::asio::ip::tcp::socket& socket, std::size_t count);

  // While the frame begun is longer than the buffer, the socket's readiness is awaited
  // instead and ReadLongFrame takes what it holds; nothing to read yet is no error.
  bool HoldsLongFrame() const { return pendingFrameLength_ > kBufferSize; }
  Frames ReadLongFrame(boost::asio::ip::tcp::socket& socket);

 private:
  std::size_t IdleRoom() const;
  Frames Cut(std::span<const std::uint8_t> held, boost::system::error_code error);

  std::array<std::uint8_t, 64> idleRead_;
  std::vector<std::uint8_t> carry_;  // the start of an incomplete frame; empty while idle
  std::size_t pendingFrameLength_ = 0;
};

}  // namespace VantorServer
