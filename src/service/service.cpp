#include "service/service.h"

#include "api/api_service.h"
#include "crypto/rsa_helper.h"
#include "logging/plain.h"
#include "playurl/startup.h"
#include "report/payload_reporter.h"
#include "server/session_memory.h"
#include "server/ws_server.h"
#include "server/zlmp_server.h"

namespace korva::service {

void Start() {
  // Redis pool and short-token cache, only when short tokens are enabled.
  playurl::StartShortTokenCache();
  if (Error e = crypto::ProcessRSAHelper().GenRSAKey()) plog::Fatal("common.Init failed, ", e);
  // Registration with the local agent every 5 s, for the life of the process.
  report::NewPayloadReporterV2()->Start();
  // What closed sessions leave goes back to the system.
  server::StartReturningSessionMemory(server::ProcessSessionLimiter());
  // The play-URL API, after the short-token cache it registers into, before the stream
  // servers its disconnects reach.
  api::startApiService();
  // The ZLMP TCP server: one listener per zlmp_service listening address.
  server::Start();
  // Last, the WebSocket server: one TLS listener per wsserver listening address, and
  // none at all without a certificate.
  server::StartWsServer();
}

}  // namespace korva::service
