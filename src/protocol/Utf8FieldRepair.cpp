#include "protocol/Utf8FieldRepair.h"

#include <mutex>
#include <string>

#include "protocol/Utf8Text.h"

namespace VantorServer {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

}  // namespace

// A type that contains itself, directly or further down, finds its own entry in the map
// while that entry is being filled, so the walk ends.
const Utf8FieldRepair& Utf8FieldRepair::Find(Registry& registry, const Descriptor* descriptor) {
  if (const auto found = registry.find(descriptor); found != registry.end()) return *found->second;
  Utf8FieldRepair& repair = *registry.emplace(descriptor, std::make_unique<Utf8FieldRepair>()).first->second;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      repair.strings_.push_back(field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      repair.messages_.emplace_back(field, &Find(registry, field->message_type()));
    }
  }
  return repair;
}

const Utf8FieldRepair& Utf8FieldRepair::For(const Descriptor* descriptor) {
  static std::mutex lock;
  static Registry registry;
  std::lock_guard guard(lock);
  return Find(registry, descriptor);
}

void Utf8FieldRepair::Apply(Message& message) const {
  const Reflection* reflection = message.GetReflection();
  std::string scratch;
  for (const FieldDescriptor* field : strings_) {
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        const std::string& text = reflection->GetRepeatedStringReference(message, field, i, &scratch);
        if (!Utf8Text::IsValid(text)) reflection->SetRepeatedString(&message, field, i, Utf8Text::ReplaceInvalid(text));
      }
    } else if (reflection->HasField(message, field)) {
      const std::string& text = reflection->GetStringReference(message, field, &scratch);
      if (!Utf8Text::IsValid(text)) reflection->SetString(&message, field, Utf8Text::ReplaceInvalid(text));
    }
  }
  for (const auto& [field, nested] : messages_) {
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) nested->Apply(*reflection->MutableRepeatedMessage(&message, field, i));
    } else if (reflection->HasField(message, field)) {
      nested->Apply(*reflection->MutableMessage(&message, field));
    }
  }
}

}  // namespace VantorServer
