// Packet parsing and payload decoding as the game-client handlers do it: the input is one
// received frame. Any frame is a packet or a PacketException, any payload a message or a
// PayloadParseException; every string of a decoded message, at any depth, is valid UTF-8,
// and the repair's quick scan of the encoding decides as the walk of every field does.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "host/Utf8Text.h"
#include "protocol/Packet.h"
#include "protocol/PacketException.h"
#include "protocol/packet_auth.pb.h"

using namespace VantorServer;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

bool TextsAreValid(const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  std::string scratch;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          if (!Utf8Text::IsValid(reflection->GetRepeatedStringReference(message, field, j, &scratch))) return false;
        }
      } else if (!Utf8Text::IsValid(reflection->GetStringReference(message, field, &scratch))) {
        return false;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
          if (!TextsAreValid(reflection->GetRepeatedMessage(message, field, j))) return false;
        }
      } else if (reflection->HasField(message, field) && !TextsAreValid(reflection->GetMessage(message, field))) {
        return false;
      }
    }
  }
  return true;
}

template <class T>
void DecodeAs(const Packet& packet) {
  T message;
  try {
    message = packet.DeserializePayload<T>();
  } catch (const PayloadParseException&) {
    return;
  }
  Fuzz::Check(TextsAreValid(message), "every decoded string is valid UTF-8");

  // The same bytes repaired by the walk of every field alone.
  const auto payload = packet.Payload();
  T walked;
  Fuzz::Check(walked.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size())), "decodes again");
  Utf8FieldRepair::For(T::descriptor()).Apply(walked);
  Fuzz::Check(walked.SerializePartialAsString() == message.SerializePartialAsString(),
              "the quick scan and the full walk repair alike");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> frame(data, data + size);
  try {
    const Packet packet(std::move(frame));
    (void)packet.GetHeaderBytes();
    // Every request type a handler decodes, whatever the command says: the fuzzer need not
    // find the command numbers first.
    DecodeAs<TavoMobile::CLIENT_VANTOR_SERVICE_AUTH>(packet);
    DecodeAs<TavoMobile::CLIENT_VANTOR_SELECT_WORLD>(packet);
    DecodeAs<TavoMobile::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>(packet);
    DecodeAs<TavoMobile::CLIENT_VANTOR_WORLD_CHARACTER_INFO>(packet);
    // A type with nested lists, for the repair's descent into them.
    DecodeAs<TavoMobile::VANTOR_CLIENT_AUTH_LOGIN_V3>(packet);
  } catch (const PacketException&) {
    Fuzz::Check(size < Packet::kHeaderSize, "only a frame shorter than a header is refused");
  }
  return 0;
}
