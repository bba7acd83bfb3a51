// Usage reports in flight against agents that are slow, stuck or merely busy: the tasks and
// their descriptors stay bounded, and a busy agent gets every report.
#include "report/report_tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "../common/peer_process.h"
#include "report_test_util.h"

namespace korva::report {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Sockets this process holds open now.
size_t OpenSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

MediaReportDataUsageReq Report(const std::string& user) {
  MediaReportDataUsageReq r;
  r.DeviceID = "dev-r";
  r.ChannelID = 1;
  r.PlayType = "deviceVod";
  r.ServiceName = "korva";
  r.StreamUuid = user;
  return r;
}

int PortOf(const std::string& addr) {
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// An agent that takes every connection and never answers: beyond the limit the oldest
// reports are dropped, their connections closed, and a drain leaves nothing open.
TEST(ReportTasksTest, AStuckAgentHoldsNoMoreThanTheLimit) {
  LogCapture log;
  test_support::PeerProcess agent(
      {"/usr/bin/python3", test_support::SourcePath("tests/net/peers/bad_http_peer.py"), "silent"});
  PointConfigAt(PortOf(agent.Addr()), "tasks-key");
  TestContext();
  const size_t before = OpenSockets();
  reportTasks tasks(3, TestContext());
  const QuibAgentClientWrapper& client = DefaultQuibAgentClient();
  for (int i = 0; i < 8; ++i)
    tasks.Send(client, "session-" + std::to_string(i), Report("u" + std::to_string(i)));
  EXPECT_EQ(tasks.InFlight(), 3u);
  EXPECT_EQ(tasks.Dropped(), 5u);
  // One line for the burst, naming the first report dropped.
  EXPECT_TRUE(log.WaitFor(
      "[BandwidthCollector]doReportDataUsage session-0 ReportDataUsage dropped, 3 reports in flight "
      "to the agent, 1 dropped so far"))
      << log.Text();
  EXPECT_EQ(log.Count("ReportDataUsage dropped"), 1u);
  EXPECT_TRUE(Eventually([&] { return OpenSockets() <= before + 3; }))
      << OpenSockets() << " open, " << before << " before";

  const size_t left = RunCo([&]() { return tasks.Drain(200ms); });
  EXPECT_EQ(left, 3u);
  EXPECT_EQ(tasks.InFlight(), 0u);
  EXPECT_EQ(tasks.Dropped(), 8u);
  EXPECT_TRUE(Eventually([&] { return OpenSockets() <= before; }))
      << OpenSockets() << " open, " << before << " before";
  EXPECT_EQ(log.Count("ReportDataUsage failed"), 0u) << log.Text();
}

// A burst of reports at an agent that answers each one a while later: the dev agent takes
// them all at once, and every one arrives.
TEST(ReportTasksTest, ABurstAtASlowAgentArrivesWhole) {
  LogCapture log;
  constexpr int kReports = 200;
  DevAgent agent(FreePort(), "burst-key", {"--http-delay", "0.5"});
  PointConfigAt(agent.port(), "burst-key");
  reportTasks tasks(kMaxReportsInFlight, TestContext());
  const QuibAgentClientWrapper& client = DefaultQuibAgentClient();
  for (int i = 0; i < kReports; ++i)
    tasks.Send(client, "burst-" + std::to_string(i), Report("b" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return tasks.InFlight() == 0; }, 20s))
      << tasks.InFlight() << " still in flight";
  const auto got = agent.Requests();
  ASSERT_EQ(got.size(), size_t(kReports));
  for (const auto& r : got) EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(tasks.Dropped(), 0u);
  EXPECT_EQ(log.Count("ReportDataUsage failed"), 0u) << log.Text();
}

}  // namespace
}  // namespace korva::report
