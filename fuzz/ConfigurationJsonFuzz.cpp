// The settings file reader and the typed reads of its values: any text is a key table or a
// FormatException, with no other failure; a byte-order mark changes nothing; every value read
// as a number or a boolean converts or gives the configuration's conversion failure; the
// HTTP server's section gives its limits and end points or an Exception naming the key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "host/FormatException.h"
#include "host/configuration/BindingExtensions.h"
#include "host/configuration/ConfigurationException.h"
#include "host/configuration/ConfigurationProvider.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/configuration/JsonConfigurationParser.h"
#include "http/HttpServerConfiguration.h"

using namespace VantorServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigurationProvider::Data keys;
  try {
    keys = JsonConfigurationParser::Parse(text);
  } catch (const FormatException&) {
    return 0;
  }
  if (!text.starts_with("\xEF\xBB\xBF")) {
    Fuzz::Check(JsonConfigurationParser::Parse("\xEF\xBB\xBF" + std::string(text)) == keys,
                "a byte-order mark changes nothing");
  }

  for (const auto& [key, value] : keys) {
    if (!value) continue;
    try {
      (void)BindingExtensions::ParseInt(*value, key);
    } catch (const ConfigurationException&) {
    }
    try {
      (void)BindingExtensions::ParseBool(*value, key);
    } catch (const ConfigurationException&) {
    }
  }

  const ConfigurationRoot root({std::make_shared<ConfigurationProvider>(std::move(keys))});
  try {
    (void)Http::HttpServerConfiguration::ReadLimits(root);
  } catch (const Exception&) {
  }
  try {
    (void)Http::HttpServerConfiguration::ReadEndpoints(root, "/nonexistent");
  } catch (const Exception&) {
  }
  return 0;
}
