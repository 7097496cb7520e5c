/*
 * Looks up values and lists child names in the sorted map data_, whose case-insensitive order
 * keeps the keys below one parent together.
 */
#include "host/configuration/ConfigurationProvider.h"

#include "host/configuration/ConfigurationPath.h"

namespace VantorServer {

std::optional<std::string> ConfigurationProvider::Get(std::string_view key) const {
  const auto found = data_.find(key);
  // A missing key and a key without a value both give none.
  return found == data_.end() ? std::nullopt : found->second;
}

void ConfigurationProvider::AppendChildKeys(std::string_view parentPath, std::vector<std::string>& keys) const {
  // Keys that share a prefix, compared without case, sit next to each other in the map.
  std::string prefix;
  // The delimiter keeps "ab:c" out of the children of "a".
  if (!parentPath.empty()) prefix = ConfigurationPath::Combine(parentPath, "");
  for (auto it = prefix.empty() ? data_.begin() : data_.lower_bound(prefix); it != data_.end(); ++it) {
    const std::string& key = it->first;
    const std::optional<std::size_t> matched = ConfigurationKeyComparer::MatchPrefixIgnoreCase(key, prefix);
    if (!matched) break;
    const std::string_view rest = std::string_view(key).substr(*matched);
    const std::string_view child = rest.substr(0, rest.find(ConfigurationPath::kKeyDelimiter));
    // Drops only repeats in a row: under "a", the keys "a:b", "a:b-x" and "a:b:c" give "b", "b-x",
    // "b". ConfigurationRoot::GetChildKeys removes the rest.
    if (keys.empty() || keys.back() != child) keys.emplace_back(child);
  }
}

void ConfigurationProvider::Set(std::string_view key, std::optional<std::string> value) {
  const auto found = data_.find(key);
  if (found != data_.end()) {
    found->second = std::move(value);
  } else {
    data_.emplace(std::string(key), std::move(value));
  }
}

}  // namespace VantorServer
