// Readiness and stopping notices to systemd (Type=notify units). Without NOTIFY_SOCKET in
// the environment (not started by systemd) both do nothing.
#pragma once

namespace korva::service {

// "READY=1": the service has started; sent once "service Start success" is written.
void NotifyReady();
// "STOPPING=1": a termination signal arrived and the shutdown begins.
void NotifyStopping();

}  // namespace korva::service
