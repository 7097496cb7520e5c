#include "protocol/Packet.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "protocol/PacketException.h"

namespace VantorServer {
namespace {

// The library reports through its log handler things this server already reports as
// exceptions (parse failures, fatal checks, which the library also throws); its default
// handler writes to standard error, which would bypass the program's own logging.
void DiscardLibraryLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

template <class T>
void WriteLittleEndian(std::uint8_t* at, T value) noexcept {
  using Unsigned = std::make_unsigned_t<T>;
  const auto bits = static_cast<Unsigned>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class T>
T ReadLittleEndian(const std::uint8_t* at) noexcept {
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<Unsigned>(static_cast<Unsigned>(at[i]) << (8 * i));
  return static_cast<T>(bits);
}

[[maybe_unused]] const bool kLibraryInitialized = (Packet::InitializeLibrary(), true);

}  // namespace

void Packet::InitializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    google::protobuf::SetLogHandler(&DiscardLibraryLog);
  });
}

std::uint8_t Packet::SenderKindFor(std::string_view name) noexcept {
  return name.starts_with("CLIENT_") ? kClientSenderKind : kServerSenderKind;
}

Packet Packet::Create(PacketType command, std::int64_t headerValue) {
  return Packet(command, headerValue, SenderKindFor(PacketTypeName(command)), 0);
}

Packet::Packet(PacketType command, std::int64_t headerValue, std::uint8_t senderKind, std::size_t payloadSize)
    : senderKind_(senderKind), command_(command), headerValue_(headerValue) {
  // A longer frame would be cut short by every receiver and desynchronise the stream.
  if (payloadSize > kMaxFrameSize - kHeaderSize) {
    throw PacketException("Packet " + ToString(command) + " of " + std::to_string(kHeaderSize + payloadSize) +
                          " bytes exceeds the frame limit of " + std::to_string(kMaxFrameSize) + " bytes");
  }
  size_ = static_cast<std::int32_t>(kHeaderSize + payloadSize);
  data_.resize(kHeaderSize + payloadSize);
  const auto header = GetHeaderBytes();
  std::copy(header.begin(), header.end(), data_.begin());
}

Packet::Packet(std::vector<std::uint8_t>&& frame) : data_(std::move(frame)) {
  if (data_.size() < kHeaderSize) throw PacketException("Header is too short");
  const std::uint8_t* at = data_.data();
  size_ = ReadLittleEndian<std::int32_t>(at);
  senderKind_ = at[4];
  command_ = static_cast<PacketType>(ReadLittleEndian<std::uint16_t>(at + 5));
  headerValue_ = ReadLittleEndian<std::int64_t>(at + 7);
  reserved_ = at[15];
  flag_ = at[16] != 0;
}

std::array<std::uint8_t, Packet::kHeaderSize> Packet::GetHeaderBytes() const {
  std::array<std::uint8_t, kHeaderSize> header{};
  WriteLittleEndian(header.data(), size_);
  header[4] = senderKind_;
  WriteLittleEndian(header.data() + 5, static_cast<std::uint16_t>(command_));
  WriteLittleEndian(header.data() + 7, headerValue_);
  header[15] = reserved_;
  header[16] = flag_ ? 1 : 0;
  return header;
}

std::span<const std::uint8_t> Packet::Payload() const {
  // Only a moved-from packet can be this short; the constructors guarantee a whole header.
  if (data_.size() < kHeaderSize) throw std::out_of_range("Packet holds no header");
  return std::span<const std::uint8_t>(data_).subspan(kHeaderSize);
}

}  // namespace VantorServer
