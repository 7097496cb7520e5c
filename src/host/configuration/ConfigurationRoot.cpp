/*
 * Merges the sources on each call rather than keeping a merged copy: Get searches them from last
 * to first, GetChildKeys gathers names from first to last.
 */
#include "host/configuration/ConfigurationRoot.h"

#include <algorithm>
#include <set>

#include "host/configuration/ConfigurationKeyComparer.h"

namespace VantorServer {

ConfigurationRoot::ConfigurationRoot(std::vector<std::shared_ptr<const IConfigurationProvider>> providers)
    : providers_(std::move(providers)) {
  // Both readers dereference the entries without a check.
  std::erase(providers_, nullptr);
}

std::optional<std::string> ConfigurationRoot::Get(std::string_view key) const {
  for (auto it = providers_.rbegin(); it != providers_.rend(); ++it) {
    // An empty string counts as a value; only none passes on to an earlier source.
    if (std::optional<std::string> value = (*it)->Get(key)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> ConfigurationRoot::GetChildKeys(std::string_view key) const {
  std::vector<std::string> all;
  for (const auto& provider : providers_) provider->AppendChildKeys(key, all);

  // Holds views into the strings of all, which must not change from here on.
  std::set<std::string_view, ConfigurationKeyComparer::Less> seen;
  std::vector<std::string> children;
  for (const std::string& child : all) {
    if (seen.insert(child).second) children.push_back(child);
  }
  std::stable_sort(children.begin(), children.end(), [](const std::string& left, const std::string& right) {
    return ConfigurationKeyComparer::Compare(left, right) < 0;
  });
  return children;
}

}  // namespace VantorServer
