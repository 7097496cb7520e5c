/*
 * Walks a protobuf descriptor and makes, for each field that a column can fill, a name and a
 * setter that converts the column's value and writes it through reflection. The templated For in
 * the header wraps these setters into a typed RowMapper.
 */
#include "data/MessageRowMapper.h"

#include <google/protobuf/reflection.h>

namespace VantorServer {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

std::vector<MessageRowMapper::Field> MessageRowMapper::Fields(const google::protobuf::Descriptor& descriptor) {
  std::vector<Field> fields;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor* field = descriptor.field(i);
    if (field->is_repeated()) continue;
    Setter set;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        // The setters keep the bare descriptor pointer, which must outlive them, and fit only
        // messages of the described type, because reflection rejects a field of another type.
        set = [field](Message& m, const MySqlValue& v) { m.GetReflection()->SetInt32(&m, field, v.ToInt32()); };
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        set = [field](Message& m, const MySqlValue& v) { m.GetReflection()->SetUInt32(&m, field, v.ToUInt32()); };
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        set = [field](Message& m, const MySqlValue& v) { m.GetReflection()->SetInt64(&m, field, v.ToInt64()); };
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        set = [field](Message& m, const MySqlValue& v) { m.GetReflection()->SetUInt64(&m, field, v.ToUInt64()); };
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        set = [field](Message& m, const MySqlValue& v) { m.GetReflection()->SetBool(&m, field, v.ToBool()); };
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        set = [field](Message& m, const MySqlValue& v) { m.GetReflection()->SetDouble(&m, field, v.ToDouble()); };
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        set = [field](Message& m, const MySqlValue& v) {
          // The value is read as a double and narrowed, so digits beyond float precision are lost.
          m.GetReflection()->SetFloat(&m, field, static_cast<float>(v.ToDouble()));
        };
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        set = [field](Message& m, const MySqlValue& v) { m.GetReflection()->SetString(&m, field, v.ToString()); };
        break;
      default:
        // This continues the for loop, not the switch, so no field with an empty setter is added.
        continue;  // enums and nested messages have no column form here
    }
    fields.push_back(Field{field->name(), std::move(set)});
  }
  return fields;
}

}  // namespace VantorServer
