#include "host/logging/LoggerFactory.h"

#include <atomic>
#include <utility>

#include "host/Exception.h"
#include "host/TextHelpers.h"

namespace VantorServer {
namespace {

constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

bool RuleMatches(std::string_view rule, std::string_view category) {
  const std::size_t star = rule.find('*');
  if (star == std::string_view::npos) return StartsWithIgnoreAsciiCase(category, rule);
  if (rule.find('*', star + 1) != std::string_view::npos) {
    throw Exception("Only one wildcard character is allowed in category name.");
  }
  const std::string_view prefix = rule.substr(0, star);
  const std::string_view suffix = rule.substr(star + 1);
  return category.size() >= prefix.size() + suffix.size() && StartsWithIgnoreAsciiCase(category, prefix) &&
         EndsWithIgnoreAsciiCase(category, suffix);
}

}  // namespace

class LoggerFactory::CategoryLogger : public ILogger {
 public:
  // What the logger writes to at a moment. Replaced as a whole when the providers change;
  // the old ones stay alive with the logger, so a caller that loaded one just before a
  // change finishes with it safely, and the logging path takes no lock.
  // The minimum level is kept beside it, on its own, so that a change of levels (the settings
  // files reloaded) makes no new snapshot.
  struct Snapshot {
    std::vector<std::shared_ptr<IProviderLogger>> Loggers;
  };

  explicit CategoryLogger(std::string_view category) : category_(category) {}

  const std::string& Category() const { return category_; }

  bool IsEnabled(LogLevel level) const override {
    const Snapshot* snapshot = current_.load(std::memory_order_acquire);
    return snapshot != nullptr && level != LogLevel::None && level >= minimumLevel_.load(std::memory_order_relaxed) &&
           !snapshot->Loggers.empty();
  }

  void Write(LogLevel level, int eventId, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception* exception) override {
    const Snapshot* snapshot = current_.load(std::memory_order_acquire);
    if (snapshot == nullptr || level == LogLevel::None || level < minimumLevel_.load(std::memory_order_relaxed) ||
        snapshot->Loggers.empty()) {
      return;
    }
    // The text is rendered into a buffer of the thread that is reused from entry to entry;
    // a provider that logs from inside its Log gets a buffer of its own.
    thread_local std::string buffer;
    thread_local bool busy = false;
    std::string nested;
    std::string& message = busy ? nested : buffer;
    const bool outermost = !busy;
    busy = true;
    struct Release {
      bool Outermost;
      std::string& Message;
      ~Release() {
        if (!Outermost) return;
        busy = false;
        // One huge message must not pin its memory for the thread's life.
        if (Message.capacity() > kMaxKeptBuffer) std::string().swap(Message);
      }
    } release{outermost, message};
    message.clear();
    RenderTemplateTo(message, messageTemplate, args);
    const LogEntry entry{level, category_, eventId, message, exception, LogScope::Innermost()};
    std::exception_ptr failure;
    // One provider's failure does not keep the entry from the others.
    for (const auto& logger : snapshot->Loggers) {
      try {
        logger->Log(entry);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Under the factory's lock.
  void Update(LogLevel minimumLevel, const std::vector<std::shared_ptr<ILoggerProvider>>& providers) {
    minimumLevel_.store(minimumLevel, std::memory_order_relaxed);
    if (current_.load(std::memory_order_relaxed) != nullptr && SameProviders(providers)) return;
    auto snapshot = std::make_unique<Snapshot>();
    std::vector<std::pair<ILoggerProvider*, std::shared_ptr<IProviderLogger>>> byProvider;
    for (const auto& provider : providers) {
      std::shared_ptr<IProviderLogger> logger;
      for (const auto& [known, existing] : byProvider_) {
        if (known == provider.get()) logger = existing;
      }
      if (!logger) logger = provider->CreateLogger(category_);
      byProvider.emplace_back(provider.get(), logger);
      snapshot->Loggers.push_back(std::move(logger));
    }
    byProvider_ = std::move(byProvider);
    current_.store(snapshot.get(), std::memory_order_release);
    history_.push_back(std::move(snapshot));
  }

 private:
  bool SameProviders(const std::vector<std::shared_ptr<ILoggerProvider>>& providers) const {
    if (providers.size() != byProvider_.size()) return false;
    for (std::size_t i = 0; i < providers.size(); ++i) {
      if (providers[i].get() != byProvider_[i].first) return false;
    }
    return true;
  }

  std::string category_;
  std::atomic<LogLevel> minimumLevel_{LogLevel::None};
  std::atomic<const Snapshot*> current_{nullptr};
  std::vector<std::unique_ptr<const Snapshot>> history_;
  std::vector<std::pair<ILoggerProvider*, std::shared_ptr<IProviderLogger>>> byProvider_;
};

LoggerFactory::~LoggerFactory() { Dispose(); }

void LoggerFactory::AddProvider(std::shared_ptr<ILoggerProvider> provider) {
  if (!provider) return;
  std::lock_guard<std::mutex> lock(mutex_);
  providers_.push_back(std::move(provider));
  RefreshLocked();
}

void LoggerFactory::ClearProviders() {
  std::vector<std::shared_ptr<ILoggerProvider>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(providers_);
    RefreshLocked();
  }
  for (const auto& provider : removed) provider->Dispose();
}

void LoggerFactory::SetMinimumLevel(LogLevel level) {
  std::lock_guard<std::mutex> lock(mutex_);
  minimumLevel_ = level;
  RefreshLocked();
}

void LoggerFactory::Configure(const IConfiguration& configuration) {
  constexpr std::string_view kSection = "Logging:LogLevel";
  std::vector<FilterRule> rules;
  for (const std::string& key : configuration.GetChildKeys(kSection)) {
    const std::optional<std::string> value = configuration.Get(std::string(kSection) + ":" + key);
    if (!value) continue;  // a group of keys, not a level
    const std::optional<LogLevel> level = ParseLogLevel(*value);
    if (!level) throw Exception("Configuration value '" + *value + "' for category '" + key + "' is unsupported.");
    FilterRule rule{std::nullopt, *level};
    if (!EqualsIgnoreAsciiCase(key, "Default")) rule.CategoryPrefix = key;
    if (rule.CategoryPrefix) RuleMatches(*rule.CategoryPrefix, {});  // refuses two wildcards now
    rules.push_back(std::move(rule));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  RefreshLocked();
}

LoggerPtr LoggerFactory::CreateLogger(std::string_view category) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto found = loggers_.find(category); found != loggers_.end()) return found->second;
  auto logger = std::make_shared<CategoryLogger>(category);
  logger->Update(MinimumLevelForLocked(category), providers_);
  loggers_.emplace(std::string(category), logger);
  return logger;
}

LogLevel LoggerFactory::MinimumLevelFor(std::string_view category) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return MinimumLevelForLocked(category);
}

LogLevel LoggerFactory::MinimumLevelForLocked(std::string_view category) const {
  const FilterRule* best = nullptr;
  for (const FilterRule& rule : rules_) {
    if (rule.CategoryPrefix) {
      if (!RuleMatches(*rule.CategoryPrefix, category)) continue;
      // A longer prefix is more specific; of two equally long ones the later wins.
      if (best != nullptr && best->CategoryPrefix && rule.CategoryPrefix->size() < best->CategoryPrefix->size()) {
        continue;
      }
    } else if (best != nullptr && best->CategoryPrefix) {
      continue;  // "Default" never beats a matching prefix
    }
    best = &rule;
  }
  return best != nullptr ? best->Level : minimumLevel_;
}

void LoggerFactory::RefreshLocked() {
  for (const auto& [category, logger] : loggers_) logger->Update(MinimumLevelForLocked(category), providers_);
}

void LoggerFactory::Dispose() {
  std::vector<std::shared_ptr<ILoggerProvider>> providers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (disposed_) return;
    disposed_ = true;
    providers = providers_;
  }
  for (const auto& provider : providers) provider->Dispose();
}

}  // namespace VantorServer
