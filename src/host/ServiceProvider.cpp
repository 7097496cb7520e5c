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

// What one thread has resolved, so that a type asked for on every connection (a client made
// anew for each) costs no lock shared with the other threads. Single instances and loggers are
// held weakly: disposing the container still ends them when it releases them.
class ServiceProvider::ThreadCache {
 public:
  struct Entry {
    std::uint64_t provider = 0;
    std::uint64_t version = 0;
    std::type_index type = typeid(void);
    std::string category;  // for a logger; the type is void then
    std::shared_ptr<const FactoryFunction> factory;
    std::weak_ptr<void> instance;
  };

  // Held while a factory found here runs: the factories it calls in turn may add entries, but
  // the one running must stay, so nothing is dropped meanwhile.
  class InUse {
   public:
    InUse() { ++Depth(); }
    ~InUse() { --Depth(); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
  };

  // The entry, if this thread has one (of whichever version): valid until the next Store.
  static Entry* Find(std::uint64_t provider, std::type_index type, std::string_view category) {
    for (Entry& entry : Entries()) {
      if (entry.provider == provider && entry.type == type && entry.category == category) return &entry;
    }
    return nullptr;
  }
  static void Store(Entry entry) {
    if (Entry* known = Find(entry.provider, entry.type, entry.category)) {
      *known = std::move(entry);
      return;
    }
    auto& entries = Entries();
    // A few types per thread; a thread that has seen many containers (tests) starts over.
    if (entries.size() >= kLimit && Depth() == 0) entries.clear();
    entries.push_back(std::move(entry));
  }

 private:
  static constexpr std::size_t kLimit = 32;

  static std::vector<Entry>& Entries() {
    thread_local std::vector<Entry> entries;
    return entries;
  }
  static int& Depth() {
    thread_local int depth = 0;
    return depth;
  }
};

namespace {
std::atomic<std::uint64_t> nextProviderId{1};
}  // namespace

ServiceProvider::ServiceProvider() : id_(nextProviderId.fetch_add(1, std::memory_order_relaxed)) {}

ServiceProvider::~ServiceProvider() { Dispose(); }

void ServiceProvider::Register(std::type_index type, ServiceLifetime lifetime, FactoryFunction factory,
                               std::function<IDisposable*(const std::shared_ptr<void>&)> asDisposable, bool owned) {
  std::lock_guard lock(mutex_);
  // A later registration of the same type replaces the earlier one, as the last word wins.
  registrations_[type] = Registration{lifetime, std::make_shared<const FactoryFunction>(std::move(factory)),
                                      std::move(asDisposable), owned, nullptr};
  version_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<void> ServiceProvider::Resolve(std::type_index type) {
  // An entry stored under an older version is not used; one stored under the version read
  // here before a registration that came meanwhile is stale from the start, never wrong.
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (const ThreadCache::Entry* cached = ThreadCache::Find(id_, type, {}); cached && cached->version == version) {
    if (const FactoryFunction* factory = cached->factory.get()) {
      ThreadCache::InUse inUse;
      return (*factory)(*this);
    }
    if (auto instance = cached->instance.lock()) return instance;
  }
  std::shared_ptr<void> resolved;
  std::shared_ptr<const FactoryFunction> factory;
  {
    std::unique_lock lock(mutex_);
    if (disposed_) throw ObjectDisposedException("ServiceProvider");
    auto it = registrations_.find(type);
    if (it == registrations_.end()) return nullptr;
    if (it->second.lifetime == ServiceLifetime::New) {
      factory = it->second.factory;
    } else if (it->second.instance) {
      resolved = it->second.instance;
    } else {
      resolved = (*it->second.factory)(*this);
      // The factory may have registered or resolved other types: look the entry up again.
      registrations_.at(type).instance = resolved;
      creationOrder_.push_back(type);
    }
  }
  ThreadCache::Store({id_, version, type, {}, factory, resolved});
  // New instances may be made on many threads at once; only single instances need the lock.
  return factory ? (*factory)(*this) : resolved;
}

LoggerPtr ServiceProvider::GetLogger(std::string_view category) {
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  if (const ThreadCache::Entry* cached = ThreadCache::Find(id_, typeid(void), category);
      cached && cached->version == version) {
    if (auto logger = cached->instance.lock()) return std::static_pointer_cast<ILogger>(std::move(logger));
  }
  LoggerPtr logger = CreateLogger(category);
  if (logger) ThreadCache::Store({id_, version, typeid(void), std::string(category), nullptr, logger});
  return logger;
}

LoggerPtr ServiceProvider::CreateLogger(std::string_view category) {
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
    version_.fetch_add(1, std::memory_order_release);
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
