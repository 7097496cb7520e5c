// The service container: registrations by service type with a lifetime of "one" (a single
// instance made on first request and disposed by the container) or "new" (made anew on
// every request and owned by the caller).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "host/logging/LogCategory.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class LoggerFactory;

// Implemented by single instances that must release something when the container ends.
class IDisposable {
 public:
  virtual ~IDisposable() = default;
  virtual void Dispose() = 0;
};

enum class ServiceLifetime { One, New };

class ServiceProvider {
 public:
  template <class T>
  using Factory = std::function<std::shared_ptr<T>(ServiceProvider&)>;

  ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;
  ~ServiceProvider();

  // An instance made outside the container: handed out as it is and never disposed by it.
  template <class T>
  void AddInstance(std::shared_ptr<T> instance) {
    Register(typeid(T), ServiceLifetime::One, [instance](ServiceProvider&) { return std::shared_ptr<void>(instance); },
             nullptr, /*owned=*/false);
  }

  template <class T>
  void AddSingleton(Factory<T> factory) {
    Add<T>(ServiceLifetime::One, std::move(factory));
  }

  template <class T>
  void AddTransient(Factory<T> factory) {
    Add<T>(ServiceLifetime::New, std::move(factory));
  }

  // None when the type has no registration.
  template <class T>
  std::shared_ptr<T> GetService() {
    return std::static_pointer_cast<T>(Resolve(typeid(T)));
  }

  // Like GetService, but a missing registration is an error that names the type.
  template <class T>
  std::shared_ptr<T> GetRequiredService() {
    auto service = GetService<T>();
    if (!service) ThrowMissing(typeid(T));
    return service;
  }

  // The logger of a category, from the registered LoggerFactory; none without a factory.
  LoggerPtr GetLogger(std::string_view category);

  // The logger of class T, under T's full name (LogCategoryOf).
  template <class T>
  LoggerPtr GetLogger() {
    static const std::string category = LogCategoryOf<T>();
    return GetLogger(category);
  }

  // Disposes the single instances that the container made, in reverse order of creation,
  // then releases them. Later requests for them fail.
  void Dispose();

 private:
  using FactoryFunction = std::function<std::shared_ptr<void>(ServiceProvider&)>;
  struct Registration {
    ServiceLifetime lifetime;
    std::shared_ptr<const FactoryFunction> factory;
    std::function<IDisposable*(const std::shared_ptr<void>&)> asDisposable;
    bool owned = true;
    std::shared_ptr<void> instance;
  };

  template <class T>
  void Add(ServiceLifetime lifetime, Factory<T> factory) {
    std::function<IDisposable*(const std::shared_ptr<void>&)> asDisposable;
    if constexpr (std::is_base_of_v<IDisposable, T>) {
      asDisposable = [](const std::shared_ptr<void>& p) -> IDisposable* { return static_cast<T*>(p.get()); };
    }
    Register(typeid(T), lifetime, [f = std::move(factory)](ServiceProvider& sp) { return std::shared_ptr<void>(f(sp)); },
             std::move(asDisposable), /*owned=*/true);
  }

  void Register(std::type_index type, ServiceLifetime lifetime, FactoryFunction factory,
                std::function<IDisposable*(const std::shared_ptr<void>&)> asDisposable, bool owned);
  std::shared_ptr<void> Resolve(std::type_index type);
  LoggerPtr CreateLogger(std::string_view category);
  class ThreadCache;
  [[noreturn]] static void ThrowMissing(std::type_index type);

  // Recursive: a single instance's factory asks the container for its own dependencies.
  std::recursive_mutex mutex_;
  std::unordered_map<std::type_index, Registration> registrations_;
  std::vector<std::type_index> creationOrder_;
  bool disposed_ = false;
  // Each thread keeps what it has resolved (ThreadCache): a factory of a "new" type, a single
  // instance once made, a category's logger. Such an answer holds as long as nothing has been
  // registered since and the container is not disposed; each of those changes the version.
  // The id tells containers apart where an address may be reused.
  const std::uint64_t id_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace VantorServer
