// The console log's logger for one category: lays an entry out in the configured form and
// hands the finished text to the console writer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "host/logging/ConsoleLogProcessor.h"
#include "host/logging/ConsoleLoggerOptions.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class ConsoleLogger : public IProviderLogger {
 public:
  ConsoleLogger(std::string_view category, std::shared_ptr<const ConsoleLoggerOptions> options, bool colors,
                std::shared_ptr<ConsoleLogProcessor> processor);

  void Log(const LogEntry& entry) override;

  // The text of one entry, line breaks included. Multi-line form: "info: Category[0]\n",
  // then "      => outer => inner\n" when scopes are included and open, then the message and
  // the exception text indented by six blanks. One-line form: the timestamp,
  // "info: Category[0]", " => " and the text of each open scope (outermost first) when
  // scopes are included, a blank and the message, a blank and the exception text, with line
  // breaks inside them turned into blanks, then CR LF.
  static std::string Format(const LogEntry& entry, const ConsoleLoggerOptions& options, bool colors,
                            std::chrono::system_clock::time_point now);

 private:
  std::string category_;
  std::shared_ptr<const ConsoleLoggerOptions> options_;
  bool colors_;
  std::shared_ptr<ConsoleLogProcessor> processor_;
};

}  // namespace VantorServer
