// Follows the log level in the configuration file while the service runs: every two
// seconds the file is read again and a changed, valid `log.level` is applied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "config/service_config.h"
#include "logging/error.h"
#include "logging/logger.h"

namespace korva::config {

class configMonitorWrapper {
 public:
  // `config` holds the level in force; `logger` gets the new level.
  configMonitorWrapper(ServiceConfig& config, logging::Logger& logger,
                       std::chrono::milliseconds period = std::chrono::seconds(2));
  // Ends the monitor task (the process's monitor lives until exit; a test's ends with it).
  ~configMonitorWrapper();

  // Starts the monitor task on the file at `path`; it runs for the life of the process.
  void Start(const std::string& path);

  Error doCheck();
  void doCheckLogLevel(const ServiceConfig& fresh);

 private:
  ServiceConfig& config_;
  logging::Logger& logger_;
  std::chrono::milliseconds period_;
  std::string path;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread task_;
};

// The process's monitor, on Global() and the process logger.
configMonitorWrapper& ProcessConfigMonitor();

}  // namespace korva::config
