// Watches settings files in one directory (the content root) and calls back on its own thread
// once a change has settled, whether the file was written in place, replaced by a rename (as
// editors save), created or removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/logging/Logger.h"

namespace VantorServer {

class ConfigurationFileWatcher {
 public:
  // Changes closer together than this make one call, so that a save in several steps (write
  // a copy, rename it over the file) is read once, when it is complete.
  static constexpr std::chrono::milliseconds kSettleTime{100};

  // `fileNames` are names within `directory`. When the directory cannot be watched, the
  // reason is logged as a warning and nothing is ever called.
  ConfigurationFileWatcher(std::filesystem::path directory, std::vector<std::string> fileNames,
                           std::function<void()> onChange, LoggerPtr logger);
  ConfigurationFileWatcher(const ConfigurationFileWatcher&) = delete;
  ConfigurationFileWatcher& operator=(const ConfigurationFileWatcher&) = delete;
  ~ConfigurationFileWatcher();

  // Ends the watching thread and waits for it, also for a call in progress; afterwards no
  // call is made. Never from within `onChange`.
  void Stop();

 private:
  void Run();
  // Reads the pending change events; true when one of them concerns a watched file.
  bool ReadEvents();

  std::filesystem::path directory_;
  std::vector<std::string> fileNames_;
  std::function<void()> onChange_;
  LoggerPtr logger_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;  // an eventfd: once written, it stays readable, so no stop can be missed
  std::thread thread_;
};

}  // namespace VantorServer
