/*
 * Registers the node in a loop: Start spawns Run, which reads the current load, awaits doWrite and
 * picks the next wait by its outcome. Each registration is awaited before the wait begins, so
 * those of one loop do not overlap, and a slow agent stretches the time between them.
 */
#include "report/payload_reporter.h"

#include <chrono>

#include "config/service_config.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "net/clock.h"

namespace korva::report {

std::shared_ptr<PayloadReporterV2> NewPayloadReporterV2() {
  return std::make_shared<PayloadReporterV2>();
}

void PayloadReporterV2::Start() {
  // The captured pointer keeps the reporter alive while the loop runs. It requires an object owned
  // by a shared_ptr, as NewPayloadReporterV2 makes it.
  net::Spawn(
      net::IoContext(), [self = shared_from_this()]() -> net::awaitable<void> { co_await self->Run(); },
      "[PayloadReporterV2]Start");
}

std::map<std::string, std::string> PayloadReporterV2::makeRequest(double load) const {
  const config::ServiceConfig& cfg = config::Global();
  std::map<std::string, std::string> req;
  req["service_name"] = "KORVA";
  req["service_id"] = cfg.HardwareAddrList.empty() ? std::string() : cfg.HardwareAddrList.front();
  req["service_ip"] = cfg.WsServerInfo.WanAddr.Get();
  req["idc_id"] = cfg.IDCID;
  req["local_http_ip"] = cfg.HttpInfo.LanAddr;
  req["local_http_port"] = std::to_string(cfg.HttpInfo.Port.load());
  req["operator"] = cfg.ISPOperator;
  req["payload"] = Sprintf("%.2f", load);
  req["addr"] = cfg.WsServerInfo.ExternaleIP;
  req["lan_addr"] = cfg.WsServerInfo.LanAddr;
  req["addr_type"] = "2";
  req["zlmp_tcp_port"] = std::to_string(cfg.ZLMPService.ListeningPort.load());
  req["wss_tcp_port"] = std::to_string(cfg.WsServerInfo.ListeningPort.load());
  req["ws_tcp_port"] = std::to_string(cfg.WsServerInfo.WsListeningPort);
  req["node_type"] = "1";
  return req;
}

net::awaitable<Error> PayloadReporterV2::doWrite(double load) const {
  std::map<std::string, std::string> req = makeRequest(load);
  RegisterServiceResp resp;
  Error e = co_await agent->RegisterService(req, resp);
  if (e) klog::Errorf("%s RegisterService failed, %s", "[PayloadReporterV2]doWrite", e);
  co_return e;
}

net::awaitable<void> PayloadReporterV2::Run() {
  net::Timer timer(co_await net::asio::this_coro::executor);
  while (!stopped.load()) {
    // Carries the outcome out of the try block, because C++ does not allow the co_await of the
    // wait inside a catch handler.
    Error e;
    try {
      e = co_await doWrite(stats->GetLatestTotalBindwidth());
    } catch (const std::exception& x) {
      // One failed registration must not end the registrations.
      e = Errorf("catch exception: %s", x.what());
    }
    lastRegistered.store(!e);
    if (e) {
      klog::Errorf("%s failed, %s", "[PayloadReporterV2]Start", e);
      timer.expires_after(kRetry);
    } else {
      timer.expires_after(kPeriod);
    }
    // Setting stopped does not wake this wait; the loop sees the flag afterwards, up to 5 seconds
    // later following a success.
    co_await timer.async_wait(net::kNoThrow);
  }
}

}  // namespace korva::report
