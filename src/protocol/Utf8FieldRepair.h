// Replaces invalid UTF-8 in every string field of a decoded message (nested and repeated
// ones included, bytes fields left alone), so that no raw invalid bytes get past the decoder.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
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

  Utf8FieldRepair() = default;

 private:
  using Registry = std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<Utf8FieldRepair>>;

  static const Utf8FieldRepair& Find(Registry& registry, const google::protobuf::Descriptor* descriptor);

  // Fields are visited through the message's reflection, so one repair serves every
  // generated class, and a schema change needs no change here.
  std::vector<const google::protobuf::FieldDescriptor*> strings_;
  // Message fields, singular and repeated, with the repair of their type.
  std::vector<std::pair<const google::protobuf::FieldDescriptor*, const Utf8FieldRepair*>> messages_;
};

}  // namespace VantorServer
