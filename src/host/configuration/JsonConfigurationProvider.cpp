/*
 * Turns one settings file into the key data handed to the base class when the object is built.
 * Load checks that the file is there, reads it whole and passes the text to the parser. A missing
 * optional file gives empty data, while a failure to open or parse an existing one is thrown even
 * when it is optional.
 */
#include "host/configuration/JsonConfigurationProvider.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "host/configuration/ConfigurationException.h"
#include "host/FileNotFoundException.h"
#include "host/configuration/JsonConfigurationParser.h"

namespace VantorServer {

JsonConfigurationProvider::JsonConfigurationProvider(const std::filesystem::path& path, bool optional)
    : ConfigurationProvider(Load(path, optional)) {}

ConfigurationProvider::Data JsonConfigurationProvider::Load(const std::filesystem::path& path, bool optional) {
  const std::filesystem::path fullPath = std::filesystem::absolute(path).lexically_normal();
  // With an error code the check does not throw: a path that cannot be examined gives false and
  // takes the same way as a missing file.
  std::error_code error;
  // A directory of that name is not the file either.
  if (!std::filesystem::is_regular_file(fullPath, error)) {
    if (optional) return {};
    throw FileNotFoundException("The configuration file '" + path.filename().string() +
                                    "' was not found and is not optional. The expected physical path was '" +
                                    fullPath.string() + "'.",
                                fullPath.string());
  }

  const std::string failure = "Failed to load configuration from file '" + fullPath.string() + "'.";
  std::string text;
  {
    std::ifstream file(fullPath, std::ios::binary);
    if (!file) {
      const std::string reason = std::strerror(errno);
      throw ConfigurationException(failure, std::make_exception_ptr(Exception("Could not read the file: " + reason + ".")));
    }
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  try {
    return JsonConfigurationParser::Parse(text);
  } catch (...) {
    // The parser knows nothing of the path, so its exception becomes the cause of one that names
    // the file.
    throw ConfigurationException(failure, std::current_exception());
  }
}

}  // namespace VantorServer
