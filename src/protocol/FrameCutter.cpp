#include "protocol/FrameCutter.h"

namespace VantorServer {

FrameCutter::Result FrameCutter::Cut(std::span<const std::uint8_t> held) {
  Result result;
  std::size_t position = 0;
  while (true) {
    const std::size_t remaining = held.size() - position;
    if (remaining < 2) {
      result.CarryOver = remaining;
      break;
    }
    const std::size_t length = static_cast<std::size_t>(held[position]) |
                               (static_cast<std::size_t>(held[position + 1]) << 8);
    if (length == 0) {
      // There is no way to find the next frame boundary after a zero length.
      result.Dropped = remaining;
      break;
    }
    // Compared before anything is allocated: a length field never makes us reserve more than
    // the bytes actually held.
    if (length > remaining) {
      result.CarryOver = remaining;
      result.PendingFrameLength = length;
      break;
    }
    const auto frame = held.subspan(position, length);
    result.Frames.emplace_back(frame.begin(), frame.end());
    position += length;
  }
  return result;
}

}  // namespace VantorServer
