// The file log as a logging provider: hands out one FileLogger per category, all of which
// write into the daily files of one directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/logging/Logger.h"

namespace VantorServer {

class FileLoggerProvider : public ILoggerProvider {
 public:
  explicit FileLoggerProvider(std::string logDirectory) : logDirectory_(std::move(logDirectory)) {}

  const std::string& LogDirectory() const { return logDirectory_; }

  std::shared_ptr<IProviderLogger> CreateLogger(std::string_view category) override;
  // The writer is never stopped: entries still queued at the end of the process are lost,
  // as loggers may go on logging until the very end.
  void Dispose() override {}

 private:
  std::string logDirectory_;
};

}  // namespace VantorServer
