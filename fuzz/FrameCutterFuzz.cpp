// Frame cutting of the game-client stream: the first byte of the input picks how the rest
// is split into reads; the frames handed on must be those of the stream cut in one piece,
// up to the first length of 0 (after which the receive loop drops what it holds), and every
// byte held must be a frame's, carried over or dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/FrameCutter.h"

using namespace VantorServer;

namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

void CheckAccounting(std::span<const std::uint8_t> held, const FrameCutter::Result& cut) {
  std::size_t total = cut.CarryOver + cut.Dropped;
  for (const auto& frame : cut.Frames) {
    Fuzz::Check(!frame.empty(), "no frame is empty");
    total += frame.size();
  }
  Fuzz::Check(total == held.size(), "frames, carry-over and dropped bytes add up to the bytes held");
  Fuzz::Check(cut.CarryOver == 0 || cut.Dropped == 0, "a cut carries over or drops, never both");
  if (cut.PendingFrameLength != 0) {
    Fuzz::Check(cut.PendingFrameLength > cut.CarryOver, "a pending frame is longer than what is held of it");
  }
  Fuzz::Check(cut.CarryOver <= 0xFFFF, "never more than one frame's bytes are carried over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  const FrameCutter::Result whole = FrameCutter::Cut(stream);
  CheckAccounting(stream, whole);

  // The receive loop: what is carried over is put before the next read's bytes.
  Frames frames;
  std::vector<std::uint8_t> carry;
  bool dropped = false;
  std::size_t at = 0;
  std::size_t step = 0;
  while (at < stream.size() && !dropped) {
    const std::size_t length = std::min<std::size_t>(stream.size() - at, 1 + ((seed * 31 + step * 17) % (seed % 64 + 1)));
    ++step;
    std::vector<std::uint8_t> held = carry;
    held.insert(held.end(), stream.begin() + at, stream.begin() + at + length);
    at += length;
    FrameCutter::Result cut = FrameCutter::Cut(held);
    CheckAccounting(held, cut);
    for (auto& frame : cut.Frames) frames.push_back(std::move(frame));
    carry.assign(held.end() - static_cast<std::ptrdiff_t>(cut.CarryOver + cut.Dropped),
                 held.end() - static_cast<std::ptrdiff_t>(cut.Dropped));
    dropped = cut.Dropped != 0;
  }

  // A length of 0 sits at a frame boundary in every split, so each split stops there too.
  Fuzz::Check(frames == whole.Frames, "the frames do not depend on how the stream was split");
  Fuzz::Check(dropped == (whole.Dropped != 0), "a split drops exactly when the whole stream does");
  if (!dropped) Fuzz::Check(carry.size() == whole.CarryOver, "the carry-over does not depend on the split");
  return 0;
}
