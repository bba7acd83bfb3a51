#include "service/service.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "api/api_service.h"
#include "config/service_config.h"
#include "crypto/rsa_helper.h"
#include "logging/logger.h"
#include "logging/plain.h"
#include "net/async.h"
#include "playurl/startup.h"
#include "playurl/url_token_cache.h"
#include "report/bandwidth_collector.h"
#include "report/payload_reporter.h"
#include "report/report_tasks.h"
#include "server/session_memory.h"
#include "server/ws_server.h"
#include "server/zlmp_server.h"

namespace korva::service {

namespace {
std::shared_ptr<report::PayloadReporterV2> g_reporter;  // set by Start, read by Stop (main thread)
std::atomic<bool> g_started{false};
std::atomic<bool> g_draining{false};
}

Error Start() {
  // Redis pool and short-token cache, only when short tokens are enabled.
  playurl::StartShortTokenCache();
  if (Error e = crypto::ProcessRSAHelper().GenRSAKey()) plog::Fatal("common.Init failed, ", e);
  // Registration with the local agent every 5 s, until the shutdown.
  g_reporter = report::NewPayloadReporterV2();
  g_reporter->Start();
  // What closed sessions leave goes back to the system.
  server::StartReturningSessionMemory(server::ProcessSessionLimiter());
  // The play-URL API, after the short-token cache it registers into, before the stream
  // servers its disconnects reach.
  if (Error e = api::startApiService()) return e;
  // The ZLMP TCP server: one listener per zlmp_service listening address.
  if (Error e = server::Start()) return e;
  // Last, the WebSocket server: one TLS listener per wsserver listening address, and
  // none at all without a certificate.
  return server::StartWsServer();
}

void MarkStarted() {
  g_started.store(true);
}

void Drain() {
  if (g_draining.exchange(true)) return;
  klog::Infoln("[service]Drain", "no new viewers; registrations stop; the viewers play on");
  server::ProcessZLMPServer().Stop();
  server::ProcessZLMPWsServer().Stop();
  if (g_reporter) g_reporter->stopped = true;
}

net::awaitable<std::vector<std::string>> NotReady() {
  std::vector<std::string> parts;
  if (!g_started.load()) parts.emplace_back("starting: not every listener is up yet");
  if (g_draining.load()) parts.emplace_back("draining: no new viewers are accepted");
  if (config::Global().EnableUrlShortToken) {
    Error e = co_await playurl::URLTokenCache().Ping();
    if (e) parts.push_back("redis: " + e.text());
  }
  if (g_started.load() && !g_draining.load() && g_reporter && !g_reporter->lastRegistered.load())
    parts.emplace_back("agent: the last registration failed");
  co_return parts;
}

void Stop() {
  const char* tag = "[service]Stop";
  klog::Infoln(tag, "stop accepting and close the viewers");
  // Each server's listeners first, so that no viewer arrives behind the close of its table.
  const size_t closed = server::StopWsServer() + server::Stop();
  if (g_reporter) g_reporter->stopped = true;
  klog::Infoln(tag, "viewers closed", closed);
  // Each closed session stops its collector, which hands its end report over; wait for
  // those and for every report still on its way, within the limit.
  auto drain = report::ProcessReportTasks().Drain(kEndReportsLimit,
                                                  [] { return report::RunningBandwidthCollectors() > 0; });
  const size_t left = net::asio::co_spawn(net::IoContext(), std::move(drain), net::asio::use_future).get();
  if (left > 0 || report::RunningBandwidthCollectors() > 0) {
    klog::Warnf("%s end reports not all sent within %d s, %d in flight dropped, %d sessions still ending",
                tag, kEndReportsLimit.count(), left, report::RunningBandwidthCollectors());
  } else {
    klog::Infoln(tag, "end reports sent");
  }
  server::StopReturningSessionMemory();
  api::stopApiService();
}

}  // namespace korva::service
