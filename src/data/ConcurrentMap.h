// A map shared between threads in which every single look-up, insert, replacement and
// removal is atomic; a read followed by a write is not (callers decide what that means).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace VantorServer {

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class ConcurrentMap {
 public:
  // A copy, so that the caller never holds a reference into the map while others write.
  template <class K>
  std::optional<Value> TryGet(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Adds or replaces.
  void Put(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign(key, std::move(value));
  }

  // Adds only when the key is absent; tells whether it added.
  bool TryAdd(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    return map_.try_emplace(key, std::move(value)).second;
  }

  template <class K>
  bool Remove(const K& key) {
    std::lock_guard lock(mutex_);
    return map_.erase(key) > 0;
  }

  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, Value, Hash, Equal> map_;
};

}  // namespace VantorServer
