/*
 * Replaces invalid UTF-8 in the string fields of a decoded protobuf message. For builds one plan
 * per message type, linked to the plans of its nested types, and keeps it in a shared registry.
 * Apply first scans the encoded bytes, which needs no reflection; when that scan cannot vouch for
 * the text, it walks the decoded message and rewrites the bad strings. A false result from the
 * scan therefore costs time, not correctness.
 */
#include "protocol/Utf8FieldRepair.h"

#include <mutex>
#include <string>
#include <string_view>

#include "host/Utf8Text.h"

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
  // Registered before its fields are visited, which is what ends the recursion. Plans are held by
  // pointer, so this reference survives the insertions made by nested calls.
  Utf8FieldRepair& repair = *registry.emplace(descriptor, std::make_unique<Utf8FieldRepair>()).first->second;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    EncodedField encoded;
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      repair.strings_.push_back(field);
      encoded.IsString = true;
    } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      encoded.Nested = &Find(registry, field->message_type());
      repair.messages_.emplace_back(field, encoded.Nested);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      repair.messages_.emplace_back(field, &Find(registry, field->message_type()));
      repair.scannable_ = false;  // a group
    }
    // The table below is indexed by field number, so one huge number would inflate it; such a type
    // goes straight to the reflection walk.
    if (field->number() > kMaxScannedFieldNumber) {
      repair.scannable_ = false;
    } else if (encoded.IsString || encoded.Nested) {
      // Field number 5 in a table of 2 entries grows it to 6; the gaps stay default entries, which
      // the scan skips.
      if (repair.encodedFields_.size() <= static_cast<std::size_t>(field->number())) {
        repair.encodedFields_.resize(field->number() + 1);
      }
      repair.encodedFields_[field->number()] = encoded;
    }
  }
  return repair;
}

const Utf8FieldRepair& Utf8FieldRepair::For(const Descriptor* descriptor) {
  static std::mutex lock;
  static Registry registry;
  // Held until the whole tree of nested plans is filled, so callers can read a returned plan
  // without the lock. Find recurses into itself, not into For, because this mutex is not
  // recursive.
  std::lock_guard guard(lock);
  return Find(registry, descriptor);
}

namespace {

// The message was decoded from these bytes already, so they are well-formed; the bounds are
// checked all the same, and anything unexpected sends the caller to the reflection walk.
bool ReadVarint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& value) {
  value = 0;
  // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. Input that ends early,
  // or a tenth byte that still continues, returns false.
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    const std::uint8_t byte = *at++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

}  // namespace

bool Utf8FieldRepair::EncodedTextIsValid(const std::uint8_t* at, const std::uint8_t* end) const {
  if (!scannable_) return false;
  while (at < end) {
    std::uint64_t tag = 0;
    if (!ReadVarint(at, end, tag)) return false;
    std::uint64_t skip = 0;
    // The low three bits are the wire type, the rest the field number: tag 0x12 is field 2,
    // length-delimited.
    switch (tag & 7) {
      case 0: {
        std::uint64_t ignored = 0;
        if (!ReadVarint(at, end, ignored)) return false;
        break;
      }
      case 1: skip = 8; break;
      case 5: skip = 4; break;
      case 2: {
        // The length is checked before valueEnd is formed from it, so neither the text view nor
        // the nested scan can pass the end.
        if (!ReadVarint(at, end, skip) || skip > static_cast<std::uint64_t>(end - at)) return false;
        const std::uint64_t number = tag >> 3;
        if (number < encodedFields_.size()) {
          const EncodedField& field = encodedFields_[number];
          const std::uint8_t* valueEnd = at + skip;
          if (field.IsString) {
            const std::string_view text(reinterpret_cast<const char*>(at), skip);
            if (!Utf8Text::IsValid(text)) return false;
          } else if (field.Nested && !field.Nested->EncodedTextIsValid(at, valueEnd)) {
            return false;
          }
        }
        break;
      }
      default: return false;  // groups
    }
    // Covers the fixed 8- and 4-byte values, whose size has not yet been compared with what is
    // left.
    if (skip > static_cast<std::uint64_t>(end - at)) return false;
    at += skip;
  }
  return true;
}

void Utf8FieldRepair::Apply(Message& message, std::span<const std::uint8_t> encoded) const {
  // The bytes must be those the message was parsed from, or a valid result says nothing about its
  // strings.
  if (EncodedTextIsValid(encoded.data(), encoded.data() + encoded.size())) return;
  Apply(message);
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
