// Builds the RowMapper of a protobuf message from its descriptor, so that query rows fill
// packet records (WORLD_INFO, _vantor_world_character_info, ...) by their field names.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "data/mysql/RowMapper.h"

namespace VantorServer {

class MessageRowMapper {
 public:
  using Setter = std::function<void(google::protobuf::Message&, const MySqlValue&)>;
  struct Field {
    std::string Name;
    Setter Set;
  };

  // Every singular field of a scalar or text type, by its declared name; setting a field
  // marks it present, also for 0. Repeated and message fields take no column.
  static std::vector<Field> Fields(const google::protobuf::Descriptor& descriptor);

  // MessageRowMapper::For<TavoMobile::WORLD_INFO>(); build once and keep it (the
  // descriptor walk is not free).
  template <class M>
  static RowMapper<M> For() {
    RowMapper<M> mapper;
    for (auto& field : Fields(*M::descriptor())) {
      mapper.Add(std::move(field.Name),
                 [set = std::move(field.Set)](M& message, const MySqlValue& value) { set(message, value); });
    }
    return mapper;
  }
};

}  // namespace VantorServer
