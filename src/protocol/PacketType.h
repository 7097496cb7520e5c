// The 16-bit command identifier carried in every packet header, with the name of every
// command of the cluster and the text form that logs and the sender-kind rule use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace VantorServer {

// Not a set of flags: a value is exactly one command. Values without a member are legal on
// the wire (the header is just 16 bits) and print as their decimal digits.
enum class PacketType : std::uint16_t {
#define VANTOR_PACKET_TYPE(name, value) name = value,
#include "protocol/PacketTypeList.inc"
#undef VANTOR_PACKET_TYPE
};

inline constexpr std::size_t kPacketTypeCount = 2714;

// The member name, or an empty view for a value that has no member. O(1).
std::string_view PacketTypeName(PacketType type) noexcept;

// The text form: the member name, or the decimal digits of a value without a member.
std::string ToString(PacketType type);

}  // namespace VantorServer
