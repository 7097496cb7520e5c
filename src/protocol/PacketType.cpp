#include "protocol/PacketType.h"

#include <array>
#include <limits>

namespace VantorServer {
namespace {

constexpr std::string_view kNames[] = {
#define VANTOR_PACKET_TYPE(name, value) #name,
#include "protocol/PacketTypeList.inc"
#undef VANTOR_PACKET_TYPE
};

constexpr std::uint16_t kValues[] = {
#define VANTOR_PACKET_TYPE(name, value) value,
#include "protocol/PacketTypeList.inc"
#undef VANTOR_PACKET_TYPE
};

static_assert(std::size(kNames) == kPacketTypeCount);

constexpr std::uint16_t kNoName = std::numeric_limits<std::uint16_t>::max();

// Every log line of a connection names its command, so the look-up is one array read:
// a dense table over all 65,536 values (128 KiB, built by the compiler, read-only).
constexpr auto kNameIndex = [] {
  std::array<std::uint16_t, 65536> index{};
  index.fill(kNoName);
  for (std::size_t i = 0; i < std::size(kValues); ++i) {
    // Two names for one value would make the text form ambiguous; this stops the build.
    if (index[kValues[i]] != kNoName) throw "duplicate PacketType value";
    index[kValues[i]] = static_cast<std::uint16_t>(i);
  }
  return index;
}();

}  // namespace

std::string_view PacketTypeName(PacketType type) noexcept {
  const std::uint16_t at = kNameIndex[static_cast<std::uint16_t>(type)];
  return at == kNoName ? std::string_view() : kNames[at];
}

std::string ToString(PacketType type) {
  const std::string_view name = PacketTypeName(type);
  return name.empty() ? std::to_string(static_cast<std::uint16_t>(type)) : std::string(name);
}

}  // namespace VantorServer
