// Hands out the logger of each category: holds the providers (console, file), the minimum
// level and the levels by category prefix from the "Logging" configuration section.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class LoggerFactory {
 public:
  struct FilterRule {
    std::optional<std::string> CategoryPrefix;  // none: every category ("Default")
    LogLevel Level;
  };

  LoggerFactory() = default;
  ~LoggerFactory();
  LoggerFactory(const LoggerFactory&) = delete;
  LoggerFactory& operator=(const LoggerFactory&) = delete;

  // Changes apply to loggers handed out earlier as well.
  void AddProvider(std::shared_ptr<ILoggerProvider> provider);
  // Removes every provider and disposes it (a console log writes out its pending lines).
  void ClearProviders();
  // The level for categories that no rule of the "Logging" section covers (Information
  // unless set).
  void SetMinimumLevel(LogLevel level);
  // Reads "Logging:LogLevel:Default" and "Logging:LogLevel:<category prefix>", replacing the
  // rules read before. Level names are case-insensitive; an unknown one fails with
  // "Configuration value '<v>' for category '<c>' is unsupported.".
  void Configure(const IConfiguration& configuration);

  // One logger per category name, the same object on every call. It checks the level,
  // renders the message template once on the caller's thread and gives the entry to the
  // logger of each provider.
  LoggerPtr CreateLogger(std::string_view category);

  // The level from which entries of `category` are written: the rule with the longest
  // category prefix that matches (ignoring case; "*" stands for any text), else the
  // minimum level.
  LogLevel MinimumLevelFor(std::string_view category) const;

  // Shutdown: disposes every provider once. Loggers stay usable afterwards.
  void Dispose();

 private:
  class CategoryLogger;

  LogLevel MinimumLevelForLocked(std::string_view category) const;
  void RefreshLocked();

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ILoggerProvider>> providers_;
  std::vector<FilterRule> rules_;
  LogLevel minimumLevel_ = LogLevel::Information;
  std::map<std::string, std::shared_ptr<CategoryLogger>, std::less<>> loggers_;
  bool disposed_ = false;
};

}  // namespace VantorServer
