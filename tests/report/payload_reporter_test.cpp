#include "report/payload_reporter.h"

#include <gtest/gtest.h>

#include <future>

#include "net/clock.h"
#include "report_test_util.h"

namespace korva::report {
namespace {

using namespace testing;
using namespace std::chrono_literals;

void FillNodeConfig() {
  config::ServiceConfig& cfg = config::Global();
  cfg.HardwareAddrList = {"02:00:00:00:00:0a", "02:00:00:00:00:0b"};
  cfg.WsServerInfo.WanAddr = "198.51.100.7";
  cfg.WsServerInfo.ExternaleIP = "203.0.113.9";
  cfg.WsServerInfo.LanAddr = "10.0.0.9";
  cfg.WsServerInfo.ListeningPort = 18443;
  cfg.WsServerInfo.WsListeningPort = 18080;
  cfg.ZLMPService.ListeningPort = 18554;
  cfg.HttpInfo.LanAddr = "10.0.0.8";
  cfg.HttpInfo.Port = 18090;
  cfg.IDCID = "idc-r";
  cfg.ISPOperator = "loopback";
}

TEST(PayloadReporterTest, RequestCarriesTheNodeAndItsLoad) {
  FillNodeConfig();
  PayloadReporterV2 r;
  std::map<std::string, std::string> want = {
      {"service_name", "KORVA"},
      {"service_id", "02:00:00:00:00:0a"},
      {"service_ip", "198.51.100.7"},
      {"idc_id", "idc-r"},
      {"local_http_ip", "10.0.0.8"},
      {"local_http_port", "18090"},
      {"operator", "loopback"},
      {"payload", "125.75"},
      {"addr", "203.0.113.9"},
      {"lan_addr", "10.0.0.9"},
      {"addr_type", "2"},
      {"zlmp_tcp_port", "18554"},
      {"wss_tcp_port", "18443"},
      {"ws_tcp_port", "18080"},
      {"node_type", "1"},
  };
  BandwidthStats stats;
  stats.ReportBandwidth("a", 100.5);
  stats.ReportBandwidth("b", 25.25);
  EXPECT_EQ(r.makeRequest(stats.GetLatestTotalBindwidth()), want);
  EXPECT_EQ(r.makeRequest(0)["payload"], "0.00");
  EXPECT_EQ(r.makeRequest(0.005)["payload"], "0.01");
  EXPECT_EQ(r.makeRequest(1234567.891)["payload"], "1234567.89");

  // Read again at every registration.
  config::Global().HttpInfo.Port = 19090;
  config::Global().WsServerInfo.WanAddr = "198.51.100.8";
  auto again = r.makeRequest(0);
  EXPECT_EQ(again["local_http_port"], "19090");
  EXPECT_EQ(again["service_ip"], "198.51.100.8");
}

// The loop against the dev agent, on the manual clock: it registers at once with the
// table's load, members in ascending byte order; a failure (status 500) is logged three
// times and retried 1 s later; once the agent answers again, the next registration comes
// 5 s after the success, not a millisecond before.
TEST(PayloadReporterTest, LoopRegistersRetriesAndRecovers) {
  FillNodeConfig();
  const std::string key = "register-key";
  const int port = FreePort();
  auto failing = std::make_unique<DevAgent>(port, key, std::vector<std::string>{"--http-status", "500"});
  PointConfigAt(port, key);
  LogCapture log;
  net::ManualTime clock;

  BandwidthStats stats;
  stats.ReportBandwidth("s1", 100.5);
  stats.ReportBandwidth("s2", 25.25);
  auto r = NewPayloadReporterV2();
  r->stats = &stats;
  // The loop as Start runs it, awaited here so that the test sees it end.
  std::future<void> loop = net::asio::co_spawn(
      TestContext(), [r]() -> net::awaitable<void> { co_await r->Run(); }, net::asio::use_future);

  ASSERT_EQ(failing->WaitRequests(1).size(), 1u);
  for (auto at : {1s, 2s}) {
    const auto before = static_cast<size_t>(at / 1s);  // the registrations so far
    ASSERT_TRUE(clock.AwaitArmed(at));                 // the retry, after the failure before it
    clock.AdvanceTo(at - 1ms);
    EXPECT_FALSE(Eventually([&] { return failing->Requests().size() > before; }, 100ms)) << at.count();
    clock.AdvanceTo(at);
    ASSERT_EQ(failing->WaitRequests(before + 1).size(), before + 1) << at.count();
  }
  std::vector<Json> fails = failing->Requests();
  ASSERT_EQ(fails.size(), 3u);
  const Json& first = fails[0];
  EXPECT_EQ(first["path"], "/v1/service/korva/register");
  EXPECT_EQ(first["auth"], "ok");
  EXPECT_EQ(first["body"]["payload"], "125.75");
  std::vector<std::string> keys = Keys(first["body"]);
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << first["body_raw"];
  for (const auto& [k, v] : first["body"].items()) EXPECT_TRUE(v.is_string()) << k;

  ASSERT_TRUE(log.WaitFor("[PayloadReporterV2]Start failed, status 500", 3)) << log.Text();
  EXPECT_GE(log.Count("[QuibAgentClientWrapper]doHttpRequest failed, url http://127.0.0.1:" +
                      std::to_string(port) + "/v1/service/korva/register, status 500"),
            3u);
  EXPECT_GE(log.Count("[PayloadReporterV2]doWrite RegisterService failed, status 500"), 3u);

  // The agent answers again on the same port; the retry due at 3 s finds it.
  ASSERT_TRUE(clock.AwaitArmed(3s));
  failing.reset();
  stats.ReportBandwidthEnd("s1");
  stats.ReportBandwidthEnd("s2");
  DevAgent good(port, key);
  clock.AdvanceTo(3s);
  std::vector<Json> ok = good.WaitRequests(1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["status"], 200);
  EXPECT_EQ(ok[0]["body"]["payload"], "0.00");
  // The next one comes 5 s after the success.
  ASSERT_TRUE(clock.AwaitArmed(8s));
  clock.AdvanceTo(8s - 1ms);
  EXPECT_FALSE(Eventually([&] { return good.Requests().size() > 1; }, 100ms));
  clock.AdvanceTo(8s);
  EXPECT_EQ(good.WaitRequests(2).size(), 2u);
  // Stopped, the loop ends at its next wake-up.
  ASSERT_TRUE(clock.AwaitArmed(13s));
  r->stopped = true;
  clock.AdvanceTo(13s);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(good.Requests().size(), 2u);
}

}  // namespace
}  // namespace korva::report
