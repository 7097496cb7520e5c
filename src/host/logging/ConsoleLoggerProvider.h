// The console log as a logging provider: the host's default multi-line form or the one-line
// form with timestamps, written to standard output by a background writer.
#pragma once

#include <memory>
#include <string_view>

#include "host/logging/ConsoleLogProcessor.h"
#include "host/logging/ConsoleLoggerOptions.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class ConsoleLoggerProvider : public ILoggerProvider {
 public:
  // `write` replaces standard output (tests); with it, the default colour behaviour is off.
  explicit ConsoleLoggerProvider(ConsoleLoggerOptions options, ConsoleLogProcessor::WriteFunction write = {});

  // The host's default console log: "info: Category[0]" and the message indented below.
  static std::shared_ptr<ConsoleLoggerProvider> CreateDefault(ConsoleLogProcessor::WriteFunction write = {});
  // One line per entry, scopes included, with the local timestamp "yyyy-MM-dd HH:mm:ss ".
  static std::shared_ptr<ConsoleLoggerProvider> CreateSingleLine(ConsoleLogProcessor::WriteFunction write = {});

  std::shared_ptr<IProviderLogger> CreateLogger(std::string_view category) override;
  // Writes out the pending lines.
  void Dispose() override;

  const ConsoleLoggerOptions& Options() const { return *options_; }
  bool UsesColors() const { return colors_; }

 private:
  std::shared_ptr<const ConsoleLoggerOptions> options_;
  bool colors_;
  std::shared_ptr<ConsoleLogProcessor> processor_;
};

}  // namespace VantorServer
