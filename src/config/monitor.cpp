/*
 * Rereads the configuration file at a fixed period on its own thread and applies one setting from
 * it, the log level. Start launches the loop around doCheck, which decodes the file and passes the
 * result to doCheckLogLevel; Stop wakes the loop and joins it. A failed check is logged and the
 * next period tries again.
 */
#include "config/monitor.h"

#include <pthread.h>

#include <memory>

#include "config/local_config.h"
#include "config/yaml_config.h"

namespace korva::config {

configMonitorWrapper::configMonitorWrapper(ServiceConfig& config, logging::Logger& logger,
                                           std::chrono::milliseconds period)
    : config_(config), logger_(logger), period_(period) {}

void configMonitorWrapper::Start(const std::string& p) {
  path = p;
  // A thread of its own: the check is a blocking file read every two seconds.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "korva-config");
    for (;;) {
      {
        std::unique_lock lk(stopMu_);
        // True means stop_ was set, false that the period ran out, so the first check comes one
        // period after Start. The lock is released before doCheck, so Stop can set the flag during
        // a file read.
        if (stopCv_.wait_for(lk, period_, [this] { return stop_; })) return;
      }
      if (Error e = doCheck()) logger_.Warnln("[configMonitorWrapper]Start", "doCheck fail,", e);
    }
  });
  logger_.Infoln("[configMonitorWrapper]Start", "started");
}

void configMonitorWrapper::Stop() {
  {
    std::lock_guard lk(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Error configMonitorWrapper::doCheck() {
  auto text = ReadWholeFile(path);
  if (!text.ok()) {
    logger_.Warnln("[configMonitorWrapper]doCheck", "doCheck fail,", text.error());
    return text.error();
  }
  // Decoded into a scratch record, so a half-edited file cannot disturb the settings in force.
  auto fresh = std::make_unique<ServiceConfig>();
  if (Error e = DecodeServiceConfig(text.value(), *fresh)) {
    logger_.Warnln("[configMonitorWrapper]doCheck", "Unmarshal fail,", e);
    return e;
  }
  doCheckLogLevel(*fresh);
  return {};
}

void configMonitorWrapper::doCheckLogLevel(const ServiceConfig& fresh) {
  int64_t now = config_.Log.Level.load();
  int64_t next = fresh.Log.Level.load();
  // Only 0 to 4 are taken; a 7 in the file leaves the present level.
  if (next == now || next < 0 || next > 4) return;
  logger_.SetLevel(next);
  logger_.Infof(" %s log level change, old:%d, new:%d", "[configMonitorWrapper]doCheckLogLevel", now, next);
  config_.Log.Level.store(next);
}

configMonitorWrapper& ProcessConfigMonitor() {
  static configMonitorWrapper* monitor = new configMonitorWrapper(Global(), logging::Default());
  return *monitor;
}

}  // namespace korva::config
