/*
 * Makes a file logger for each category requested, passing on the provider's one directory.
 */
#include "host/logging/FileLoggerProvider.h"

#include "host/logging/FileLogger.h"

namespace VantorServer {

std::shared_ptr<IProviderLogger> FileLoggerProvider::CreateLogger(std::string_view category) {
  return std::make_shared<FileLogger>(category, logDirectory_);
}

}  // namespace VantorServer
