#include "host/ServiceProvider.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>

#include "host/StandardExceptions.h"
#include "host/logging/LoggerFactory.h"

namespace VantorServer {

namespace {

std::string DemangledTypeName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

ServiceProvider::~ServiceProvider() { Dispose(); }

void ServiceProvider::Register(std::type_index type, ServiceLifetime lifetime,
                               std::function<std::shared_ptr<void>(ServiceProvider&)> factory,
                               std::function<IDisposable*(const std::shared_ptr<void>&)> asDisposable, bool owned) {
  std::lock_guard lock(mutex_);
  // A later registration of the same type replaces the earlier one, as the last word wins.
  registrations_[type] = Registration{lifetime, std::move(factory), std::move(asDisposable), owned, nullptr};
}

std::shared_ptr<void> ServiceProvider::Resolve(std::type_index type) {
  std::unique_lock lock(mutex_);
  if (disposed_) throw ObjectDisposedException("ServiceProvider");
  auto it = registrations_.find(type);
  if (it == registrations_.end()) return nullptr;
  if (it->second.lifetime == ServiceLifetime::New) {
    auto factory = it->second.factory;
    // New instances may be made on many threads at once; only single instances need the lock.
    lock.unlock();
    return factory(*this);
  }
  if (!it->second.instance) {
    auto instance = it->second.factory(*this);
    // The factory may have registered or resolved other types: look the entry up again.
    auto& registration = registrations_.at(type);
    registration.instance = std::move(instance);
    creationOrder_.push_back(type);
    return registration.instance;
  }
  return it->second.instance;
}

LoggerPtr ServiceProvider::GetLogger(std::string_view category) {
  auto factory = GetService<LoggerFactory>();
  if (!factory) return nullptr;
  return factory->CreateLogger(category);
}

void ServiceProvider::Dispose() {
  std::vector<std::shared_ptr<void>> instances;
  std::vector<IDisposable*> disposables;
  {
    std::lock_guard lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
    for (auto it = creationOrder_.rbegin(); it != creationOrder_.rend(); ++it) {
      auto& registration = registrations_.at(*it);
      if (!registration.owned || !registration.instance) continue;
      if (registration.asDisposable) disposables.push_back(registration.asDisposable(registration.instance));
      instances.push_back(std::move(registration.instance));
    }
  }
  // Outside the lock: a Dispose may log, and logging may ask the container for nothing,
  // but must never deadlock against a resolution on another thread.
  for (auto* disposable : disposables) disposable->Dispose();
  instances.clear();
}

void ServiceProvider::ThrowMissing(std::type_index type) {
  throw InvalidOperationException("No service for type '" + DemangledTypeName(type.name()) + "' has been registered.");
}

}  // namespace VantorServer
