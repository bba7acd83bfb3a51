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
  ~configMonitorWrapper() { Stop(); }
  configMonitorWrapper(const configMonitorWrapper&) = delete;
  configMonitorWrapper& operator=(const configMonitorWrapper&) = delete;

  // Starts the monitor task on the file at `path`; it runs until Stop.
  void Start(const std::string& path);
  // Ends the monitor task and joins it (at shutdown, so that no check runs while the
  // process's statics are destroyed). Nothing when it was not started.
  void Stop();

  Error doCheck();
  void doCheckLogLevel(const ServiceConfig& fresh);

 private:
  ServiceConfig& config_;
  logging::Logger& logger_;
  std::chrono::milliseconds period_;
  std::string path;
  std::thread thread_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;  // under stopMu_
};

// The process's monitor, on Global() and the process logger.
configMonitorWrapper& ProcessConfigMonitor();

}  // namespace korva::config
