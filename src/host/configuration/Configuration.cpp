/*
 * Reads a connection string under its section, so the name "redis" looks up
 * "ConnectionStrings:redis".
 */
#include "host/configuration/Configuration.h"

namespace VantorServer {

std::optional<std::string> GetConnectionString(const IConfiguration& configuration, std::string_view name) {
  std::string key = "ConnectionStrings:";
  key.append(name);
  return configuration.Get(key);
}

}  // namespace VantorServer
