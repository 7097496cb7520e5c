// One framed packet of the game-client protocol: a 17-byte little-endian header followed by
// the protobuf encoding of one message. Builds frames for sending and parses received ones.
#pragma once

#include <google/protobuf/message.h>

#include <array>
#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/PacketType.h"
#include "protocol/PayloadParseException.h"
#include "protocol/Utf8FieldRepair.h"

namespace VantorServer {

// The generated classes of packet_auth.proto (full runtime, so each has its descriptor).
template <class T>
concept ProtocolMessage = std::derived_from<T, google::protobuf::Message>;

class Packet {
 public:
  // Header layout: size (4), sender kind (1), command (2), header value (8), reserved (1), flag (1).
  static constexpr std::size_t kHeaderSize = 17;
  // A receiver reads only the low 16 bits of the size field.
  static constexpr std::size_t kMaxFrameSize = 0xFFFF;
  static constexpr std::uint8_t kClientSenderKind = 0;
  static constexpr std::uint8_t kServerSenderKind = 5;

  // Verifies the protobuf headers match the library and installs a log handler so that the
  // library never writes to the console on its own. Idempotent; also run by a static
  // initializer of this class, so calling it from the program's start is belt and braces.
  static void InitializeLibrary();

  // A header-only packet (17 bytes). The sender kind follows the command's text form.
  static Packet Create(PacketType command, std::int64_t headerValue);

  // The header followed by the message's encoding, in one allocation. The sender kind follows
  // the message's own schema name, not the command. Throws PacketException when the frame
  // would not fit the 16-bit length that a receiver reads.
  template <ProtocolMessage T>
  static Packet Create(PacketType command, const T& message, std::int64_t headerValue);

  // A received frame, taken over without a copy. Throws PacketException("Header is too short")
  // for fewer than 17 bytes. The size field is not compared with the frame's length.
  explicit Packet(std::vector<std::uint8_t>&& frame);

  Packet(Packet&&) noexcept = default;
  Packet& operator=(Packet&&) noexcept = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  std::array<std::uint8_t, kHeaderSize> GetHeaderBytes() const;

  // Decodes the bytes from offset 17 to the end of the frame (not to Size) in place. Fields the
  // message does not define, and known numbers with another wire type, are kept as unknown
  // fields. Strings are read as UTF-8: each invalid sequence in a string field, at any depth,
  // becomes U+FFFD, so that raw bytes from a peer never reach a statement or a log line.
  // Throws PayloadParseException when the bytes are not a valid encoding.
  template <ProtocolMessage T>
  T DeserializePayload() const;

  // The whole frame, header and payload.
  std::span<const std::uint8_t> Data() const noexcept { return data_; }
  std::span<const std::uint8_t> Payload() const;
  // Hands the frame's bytes to a writer queue without a copy; the packet is left empty.
  std::vector<std::uint8_t> ReleaseData() && noexcept { return std::move(data_); }

  std::int32_t Size() const noexcept { return size_; }
  std::uint8_t SenderKind() const noexcept { return senderKind_; }
  PacketType Command() const noexcept { return command_; }
  std::int64_t HeaderValue() const noexcept { return headerValue_; }
  std::uint8_t Reserved() const noexcept { return reserved_; }
  bool Flag() const noexcept { return flag_; }

  // 0 when the name begins with exactly "CLIENT_" (case-sensitive), else 5.
  static std::uint8_t SenderKindFor(std::string_view name) noexcept;

 private:
  // Sizes the frame for the payload and writes the header; the payload bytes are left to the caller.
  Packet(PacketType command, std::int64_t headerValue, std::uint8_t senderKind, std::size_t payloadSize);

  std::uint8_t* PayloadBuffer() noexcept { return data_.data() + kHeaderSize; }

  std::vector<std::uint8_t> data_;
  std::int32_t size_ = 0;
  std::uint8_t senderKind_ = 0;
  PacketType command_ = PacketType::NONE;
  std::int64_t headerValue_ = 0;
  std::uint8_t reserved_ = 0;
  bool flag_ = false;
};

template <ProtocolMessage T>
Packet Packet::Create(PacketType command, const T& message, std::int64_t headerValue) {
  static const std::uint8_t kSenderKind = SenderKindFor(T::descriptor()->name());
  const std::size_t payloadSize = message.ByteSizeLong();
  Packet packet(command, headerValue, kSenderKind, payloadSize);
  // ByteSizeLong has just cached every nested size; SerializeToArray would compute them again.
  message.SerializeWithCachedSizesToArray(packet.PayloadBuffer());
  return packet;
}

template <ProtocolMessage T>
T Packet::DeserializePayload() const {
  const std::span<const std::uint8_t> payload = Payload();
  T message;
  if (payload.size() > static_cast<std::size_t>(INT_MAX) ||
      !message.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()))) {
    throw PayloadParseException(T::descriptor()->name(), payload.size());
  }
  static const Utf8FieldRepair& kRepair = Utf8FieldRepair::For(T::descriptor());
  kRepair.Apply(message, payload);
  return message;
}

}  // namespace VantorServer
