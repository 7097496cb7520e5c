// A JSON settings file that is read again when it changes ("appsettings.json"): readers on
// any thread see the content of the last read that loaded, never a half-replaced one.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/configuration/IConfigurationProvider.h"
#include "host/configuration/JsonConfigurationProvider.h"

namespace VantorServer {

class ReloadableJsonConfigurationProvider : public IConfigurationProvider {
 public:
  // Reads the file at once and fails as JsonConfigurationProvider does.
  ReloadableJsonConfigurationProvider(std::filesystem::path path, bool optional);

  std::optional<std::string> Get(std::string_view key) const override;
  void AppendChildKeys(std::string_view parentPath, std::vector<std::string>& keys) const override;

  // Reads the file again. When it does not load, throws that failure and keeps the content
  // read last; an optional file that has gone away is empty.
  void Reload();

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::shared_ptr<const JsonConfigurationProvider> Current() const;

  const std::filesystem::path path_;
  const bool optional_;
  mutable std::mutex mutex_;  // guards the pointer only; the content itself never changes
  std::shared_ptr<const JsonConfigurationProvider> current_;
};

}  // namespace VantorServer
