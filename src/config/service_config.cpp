#include "config/service_config.h"

namespace korva::config {

ServiceConfig& Global() {
  static ServiceConfig* config = new ServiceConfig();
  return *config;
}

}  // namespace korva::config
