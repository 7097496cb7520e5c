// Tells the parts of the server that read the watched settings files that the host has just
// read them again, so that each can re-read its own section from the merged configuration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace VantorServer {

class ConfigurationChangeNotifier {
 public:
  // Calls stop when the last copy of the returned handle is dropped. A call that has already
  // begun on another thread, or is about to, may still come: a callback guards what it uses
  // (weak pointers), and it may drop its own handle while it runs.
  [[nodiscard]] std::shared_ptr<void> Subscribe(std::function<void()> callback);

  // Calls every subscriber on this thread, after the settings have been read again. A
  // subscriber that throws does not keep the others from being called; the first failure is
  // thrown afterwards.
  void Notify();

 private:
  struct Subscriber {
    std::function<void()> callback;
  };

  std::mutex mutex_;  // guards the list only; callbacks run without it
  std::vector<std::weak_ptr<Subscriber>> subscribers_;
};

}  // namespace VantorServer
