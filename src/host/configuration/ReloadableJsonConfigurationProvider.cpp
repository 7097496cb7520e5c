/*
 * Serves each lookup from a parsed snapshot that is never altered, and reloads by putting a new
 * snapshot in its place. Two lookups in a row may therefore see different contents.
 */
#include "host/configuration/ReloadableJsonConfigurationProvider.h"

#include <utility>

namespace VantorServer {

ReloadableJsonConfigurationProvider::ReloadableJsonConfigurationProvider(std::filesystem::path path, bool optional)
    : path_(std::move(path)),
      optional_(optional),
      current_(std::make_shared<const JsonConfigurationProvider>(path_, optional_)) {}

std::optional<std::string> ReloadableJsonConfigurationProvider::Get(std::string_view key) const {
  // The temporary shared pointer keeps this snapshot alive until the lookup returns, even if
  // Reload replaces it meanwhile.
  return Current()->Get(key);
}

void ReloadableJsonConfigurationProvider::AppendChildKeys(std::string_view parentPath,
                                                           std::vector<std::string>& keys) const {
  Current()->AppendChildKeys(parentPath, keys);
}

void ReloadableJsonConfigurationProvider::Reload() {
  // Read outside the lock, so that readers never wait for the file system.
  auto loaded = std::make_shared<const JsonConfigurationProvider>(path_, optional_);
  std::lock_guard lock(mutex_);
  // The old snapshot moves into `loaded`, which outlives the lock, so freeing it does not hold up
  // readers.
  current_.swap(loaded);
}

std::shared_ptr<const JsonConfigurationProvider> ReloadableJsonConfigurationProvider::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace VantorServer
