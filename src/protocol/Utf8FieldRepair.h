// Replaces invalid UTF-8 in every string field of a decoded message (nested and repeated
// ones included, bytes fields left alone), so that no raw invalid bytes get past the decoder.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VantorServer {

class Utf8FieldRepair {
 public:
  // The repair of one message type, worked out from its descriptor on first use and kept
  // for the life of the process; safe to call from any thread.
  static const Utf8FieldRepair& For(const google::protobuf::Descriptor* descriptor);

  // Touches only fields that hold invalid text; valid text costs one scan and no copy.
  void Apply(google::protobuf::Message& message) const;

  // As above for a message just decoded from `encoded`: the encoding is scanned first, and
  // the fields are walked only when one of its strings is not valid UTF-8. Reflection costs
  // about 100 ns a string; the scan of a request costs less than one of them.
  void Apply(google::protobuf::Message& message, std::span<const std::uint8_t> encoded) const;

  Utf8FieldRepair() = default;

 private:
  using Registry = std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<Utf8FieldRepair>>;

  static const Utf8FieldRepair& Find(Registry& registry, const google::protobuf::Descriptor* descriptor);

  // False when a string field of the encoding holds invalid UTF-8, or when the encoding has
  // something the scan does not follow (groups, field numbers beyond the table).
  bool EncodedTextIsValid(const std::uint8_t* at, const std::uint8_t* end) const;

  // What a length-delimited field of a given number holds, for the scan of the encoding.
  struct EncodedField {
    bool IsString = false;
    const Utf8FieldRepair* Nested = nullptr;
  };
  static constexpr int kMaxScannedFieldNumber = 256;

  // Fields are visited through the message's reflection, so one repair serves every
  // generated class, and a schema change needs no change here.
  std::vector<const google::protobuf::FieldDescriptor*> strings_;
  // Message fields, singular and repeated, with the repair of their type.
  std::vector<std::pair<const google::protobuf::FieldDescriptor*, const Utf8FieldRepair*>> messages_;
  // Indexed by field number; empty when a number exceeds kMaxScannedFieldNumber.
  std::vector<EncodedField> encodedFields_;
  bool scannable_ = true;
};

}  // namespace VantorServer
