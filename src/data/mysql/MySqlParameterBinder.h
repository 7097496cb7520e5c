// Binds the named parameters of a batch to the placeholders of one prepared statement, in
// buffers that one connection reuses from statement to statement.
#pragma once

#include <vector>

#include <mysql.h>

#include "data/mysql/MySqlHandle.h"
#include "data/mysql/MySqlParameters.h"

namespace VantorServer {

class MySqlParameterBinder {
 public:
  explicit MySqlParameterBinder(MySqlHandle& handle) : handle_(handle) {}

  // Binds parameters[indexes[i]] to the i-th placeholder of `statement`. The library keeps
  // pointers into `parameters` and into this binder until the next bind of the statement,
  // so both must stay put until it has been executed. Throws MySqlException when the
  // statement has another number of placeholders, or the library refuses the bind.
  void Bind(MYSQL_STMT* statement, const MySqlParameters& parameters, const std::vector<int>& indexes);

 private:
  // Describes `value` in `bind`; `length` and `time` are this placeholder's own buffers.
  static void Describe(const MySqlParameter::Value& value, MYSQL_BIND& bind, unsigned long& length, MYSQL_TIME& time);

  MySqlHandle& handle_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<MYSQL_TIME> times_;
};

}  // namespace VantorServer
