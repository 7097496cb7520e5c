/*
 * Holds callers' callbacks by weak reference: the handle from Subscribe is the sole lasting owner,
 * and Notify calls whichever callbacks are still owned.
 */
#include "host/configuration/ConfigurationChangeNotifier.h"

#include <algorithm>
#include <exception>

namespace VantorServer {

std::shared_ptr<void> ConfigurationChangeNotifier::Subscribe(std::function<void()> callback) {
  auto subscriber = std::make_shared<Subscriber>(Subscriber{std::move(callback)});
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const std::weak_ptr<Subscriber>& s) { return s.expired(); });
  subscribers_.push_back(subscriber);
  return subscriber;
}

void ConfigurationChangeNotifier::Notify() {
  // Strong references are taken under the lock and the callbacks run after it is released, so a
  // callback may call Subscribe or drop its own handle without deadlock.
  std::vector<std::shared_ptr<Subscriber>> current;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const std::weak_ptr<Subscriber>& s) { return s.expired(); });
    for (const auto& subscriber : subscribers_) {
      if (auto locked = subscriber.lock()) current.push_back(std::move(locked));
    }
  }
  std::exception_ptr first;
  for (const auto& subscriber : current) {
    try {
      subscriber->callback();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace VantorServer
