#include "service/service.h"

#include "crypto/rsa_helper.h"
#include "logging/plain.h"
#include "playurl/startup.h"

namespace korva::service {

void Start() {
  // Redis pool and short-token cache, only when short tokens are enabled.
  playurl::StartShortTokenCache();
  if (Error e = crypto::ProcessRSAHelper().GenRSAKey()) plog::Fatal("common.Init failed, ", e);
}

}  // namespace korva::service
