/*
 * Joins and splits keys as plain text; the two getters return views into their argument, whose
 * text must outlive the result.
 */
#include "host/configuration/ConfigurationPath.h"

namespace VantorServer {

std::string ConfigurationPath::Combine(std::string_view parent, std::string_view key) {
  std::string path;
  // A top-level key gets no leading delimiter, while an empty key under a parent keeps the
  // trailing one: "a" and "" give "a:".
  if (parent.empty()) {
    path.assign(key);
    return path;
  }
  path.reserve(parent.size() + kKeyDelimiter.size() + key.size());
  path.append(parent).append(kKeyDelimiter).append(key);
  return path;
}

std::string_view ConfigurationPath::GetSectionKey(std::string_view path) {
  const std::size_t last = path.rfind(kKeyDelimiter);
  return last == std::string_view::npos ? path : path.substr(last + kKeyDelimiter.size());
}

std::string_view ConfigurationPath::GetParentPath(std::string_view path) {
  const std::size_t last = path.rfind(kKeyDelimiter);
  return last == std::string_view::npos ? std::string_view() : path.substr(0, last);
}

}  // namespace VantorServer
