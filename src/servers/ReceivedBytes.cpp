#include "servers/ReceivedBytes.h"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>

#include "protocol/FrameCutter.h"

namespace VantorServer {
namespace {

bool NothingToRead(const boost::system::error_code& error) {
  return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

}  // namespace

std::size_t ReceivedBytes::IdleRoom() const { return std::min(idleRead_.size(), kBufferSize - carry_.size()); }

ReceivedBytes::Frames ReceivedBytes::TakeIdleRead(boost::asio::ip::tcp::socket& socket, std::size_t count) {
  // One buffer per thread: it is cut, and what it carries over copied, before this returns.
  thread_local std::array<std::uint8_t, kBufferSize> buffer;
  const bool mayHoldMore = count == IdleRoom();
  std::size_t held = carry_.size();
  std::copy(carry_.begin(), carry_.end(), buffer.begin());
  std::copy_n(idleRead_.begin(), count, buffer.begin() + static_cast<std::ptrdiff_t>(held));
  held += count;
  boost::system::error_code error;
  if (mayHoldMore && held < buffer.size()) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer.data() + held, buffer.size() - held), error);
    if (!error) held += n;
    if (NothingToRead(error)) error.clear();
  }
  return Cut(std::span<const std::uint8_t>(buffer.data(), held), error);
}

ReceivedBytes::Frames ReceivedBytes::ReadLongFrame(boost::asio::ip::tcp::socket& socket) {
  // Grown by at most one buffer a read: memory follows the bytes that really arrived, not
  // the length a peer claims. Nothing past the frame's end is read.
  const std::size_t held = carry_.size();
  carry_.resize(std::min(pendingFrameLength_, held + kBufferSize));
  boost::system::error_code error;
  const std::size_t n = socket.read_some(boost::asio::buffer(carry_.data() + held, carry_.size() - held), error);
  carry_.resize(held + (error ? 0 : n));
  if (NothingToRead(error)) return {};
  if (!error && n == 0) error = boost::asio::error::eof;
  if (error || carry_.size() < pendingFrameLength_) return Frames{{}, error};
  return Cut(carry_, error);
}

ReceivedBytes::Frames ReceivedBytes::Cut(std::span<const std::uint8_t> held, boost::system::error_code error) {
  FrameCutter::Result cut = FrameCutter::Cut(held);
  // Copied before carry_ is replaced: `held` may be carry_ itself. Nothing carried over frees
  // the storage.
  const std::span<const std::uint8_t> rest = held.subspan(held.size() - cut.CarryOver - cut.Dropped, cut.CarryOver);
  std::vector<std::uint8_t>(rest.begin(), rest.end()).swap(carry_);
  pendingFrameLength_ = cut.PendingFrameLength;
  return Frames{std::move(cut.Frames), error};
}

}  // namespace VantorServer
