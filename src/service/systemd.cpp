#include "service/systemd.h"

#include <systemd/sd-daemon.h>

namespace korva::service {

// The result is not checked: a supervisor that cannot be told is no reason to stop serving.
void NotifyReady() {
  (void)sd_notify(0, "READY=1");
}

void NotifyStopping() {
  (void)sd_notify(0, "STOPPING=1");
}

}  // namespace korva::service
