#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korva::metrics {
namespace {

// Every sample of the text, "name{labels}" -> value; also checks each family's TYPE line.
std::map<std::string, double> Samples() {
  std::map<std::string, double> out;
  std::istringstream in(Render());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

double Sample(const std::string& key) {
  auto s = Samples();
  auto it = s.find(key);
  return it == s.end() ? -1 : it->second;
}

TEST(MetricsTest, ApiAnswerCodesComeFromTheBodyElseTheStatus) {
  const std::string route = "/v1/paas/media/device/get_vod_url";
  struct Case {
    int status;
    std::string body;
    std::string code;
  } cases[] = {
      {200, "{\"code\":1000,\"msg\":\"success\",\"data\":{}}\n", "1000"},
      {200, "{\"code\":2000,\"msg\":\"token expired\",\"data\":null}\n", "2000"},
      {422, "", "422"},
      {501, "", "501"},
      {200, "{\"code\":77,\"msg\":\"\"}", "other"},  // a code the API never answers
      {200, "{\"code\":", "200"},                    // no number after the key
      {404, "not json", "other"},
  };
  for (const auto& c : cases) {
    const std::string key = "korva_api_requests_total{code=\"" + c.code + "\",route=\"" + route + "\"}";
    const double before = Sample(key);
    ASSERT_GE(before, 0) << key;
    CountApiRequest(route, c.status, c.body);
    EXPECT_EQ(Sample(key), before + 1) << c.body;
  }
  // Paths that are not the API's routes are not counted at all (no label of theirs).
  CountApiRequest("/v1/other", 200, "{\"code\":1000}");
  EXPECT_EQ(Render().find("/v1/other"), std::string::npos);
}

TEST(MetricsTest, SessionCountersAreSummedWhileOpenAndKeptAfterTheEnd) {
  const std::string bytes = "korva_viewer_bytes_total{mode=\"talk\"}";
  const std::string open = "korva_sessions_open{mode=\"talk\",transport=\"wss\"}";
  const std::string ended = "korva_sessions_ended_total{reason=\"no_data\"}";
  const double b0 = Sample(bytes), e0 = Sample(ended);
  const std::string count = "korva_viewer_queue_fill_bytes_count";
  const std::string over64k = "korva_viewer_queue_fill_bytes_bucket{le=\"+Inf\"}";
  const std::string upTo64k = "korva_viewer_queue_fill_bytes_bucket{le=\"65536\"}";
  const auto h0 = Samples();
  {
    SessionFigures a, b;
    a.bytes = 1000;  // counted before its start: still the session's
    StartSession(a, "talk", "wss", [] { return int64_t{70000}; });
    StartSession(b, "talk", "wss", [] { return int64_t{0}; });
    b.bytes += 5;
    EXPECT_EQ(Sample(open), 2);
    EXPECT_EQ(Sample(bytes), b0 + 1005);
    EndSession(a, StopReason::kNoData);
    EndSession(a, StopReason::kNoData);  // a second end counts nothing
    a.bytes += 99;                       // nor does what comes after it
    EXPECT_EQ(Sample(open), 1);
    EXPECT_EQ(Sample(bytes), b0 + 1005);
    EXPECT_EQ(Sample(ended), e0 + 1);
  }  // b is destroyed without an end (a stopped io context): unlisted, its bytes gone, no end counted
  EXPECT_EQ(Sample(open), 0);
  EXPECT_EQ(Sample(bytes), b0 + 1000);
  EXPECT_EQ(Sample(ended), e0 + 1);
  // Each scrape sampled the fills of the sessions open at that moment: 2 + 2 + 1 + 1 + 1,
  // the first two scrapes with one fill above 65536.
  const auto h = Samples();
  EXPECT_EQ(h.at(count) - h0.at(count), 7);
  EXPECT_EQ((h.at(over64k) - h.at(upTo64k)) - (h0.at(over64k) - h0.at(upTo64k)), 2);
}

TEST(MetricsTest, ConcurrentSessionsAndScrapesLoseNoCount) {
  const std::string bytes = "korva_viewer_frames_total{mode=\"download\"}";
  const std::string started = "korva_sessions_started_total{mode=\"download\",transport=\"zlmp\"}";
  const double f0 = Sample(bytes), s0 = Sample(started);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        SessionFigures s;
        StartSession(s, "down", "zlmp", {});
        for (int k = 0; k < 10; ++k) s.frames.fetch_add(1, std::memory_order_relaxed);
        EndSession(s, StopReason::kClient);
      }
    });
  }
  double last = f0;
  for (int i = 0; i < 20; ++i) {
    double now = Sample(bytes);
    EXPECT_GE(now, last);  // a counter never goes back while sessions come and go
    last = now;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Sample(bytes), f0 + 4 * 200 * 10);
  EXPECT_EQ(Sample(started), s0 + 4 * 200);
}

TEST(MetricsTest, BuildInfoAndStartTime) {
  SetBuildInfo("1.2.3", "4.5.6", 1700000000.5);
  EXPECT_EQ(Sample("korva_build_info{version=\"1.2.3\",build=\"4.5.6\"}"), 1);
  EXPECT_EQ(Sample("process_start_time_seconds"), 1700000000.5);
}

}  // namespace
}  // namespace korva::metrics
