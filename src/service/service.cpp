#include "service/service.h"

#include "crypto/rsa_helper.h"
#include "logging/plain.h"

namespace korva::service {

void Start() {
  if (Error e = crypto::ProcessRSAHelper().GenRSAKey()) plog::Fatal("common.Init failed, ", e);
}

}  // namespace korva::service
