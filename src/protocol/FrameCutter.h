// Cuts a received byte stream into frames by the low 16 bits of each header's size field.
// Pure: no sockets, no state; the receive loop keeps the buffer and calls Cut after each read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace VantorServer {

class FrameCutter {
 public:
  struct Result {
    // Copies of exactly the frames' lengths, in stream order. A frame of 1 to 16 bytes is
    // handed on as it is; the packet layer refuses it.
    std::vector<std::vector<std::uint8_t>> Frames;
    // The last CarryOver bytes of the input start an incomplete frame (or are a lone first
    // byte of a length); the caller moves them to the start of its buffer for the next read.
    std::size_t CarryOver = 0;
    // The full length of the incomplete frame when its length field is complete, else 0, so
    // that a receive buffer smaller than the frame can grow before the next read.
    std::size_t PendingFrameLength = 0;
    // Bytes thrown away after a length field of 0, which ends the cutting of this input.
    std::size_t Dropped = 0;
  };

  // `held` is the carried-over bytes followed by the newly read ones.
  static Result Cut(std::span<const std::uint8_t> held);
};

}  // namespace VantorServer
