/*
 * Checks the agent client at three levels: the RFC 3339 texts its tokens carry, the decoding of
 * answers, and whole calls over HTTP to a DevAgent process on loopback. The call tests share one
 * order: start the agent, point the global configuration at its port and key, run the client
 * coroutine to its end with RunCo, then read back what the agent recorded or the logger wrote.
 * That configuration is process-wide, so these tests set it again before they call.
 */
#include "report/quib_agent_api.h"

#include <gtest/gtest.h>

#include "report/report_time.h"
#include "report_test_util.h"

namespace korva::report {
namespace {

using namespace testing;

TEST(ReportTimeTest, RFC3339WithZoneOffset) {
  const int64_t t = 1797740130;  // 2026-12-20T04:15:30Z
  struct Case {
    int32_t offset;
    const char* want;
  } cases[] = {
      {0, "2026-12-20T04:15:30Z"},
      {8 * 3600, "2026-12-20T12:15:30+08:00"},
      {-(3 * 3600 + 30 * 60), "2026-12-20T00:45:30-03:30"},
      {-5 * 3600, "2026-12-19T23:15:30-05:00"},  // the day before
  };
  for (const Case& c : cases) {
    std::string got = FormatRFC3339(t, c.offset);
    EXPECT_EQ(got, c.want);
    // The way back shows that clock digits and zone agree: -12600 s turns 04:15:30 into 00:45:30
    // with -03:30, and adding the 3 h 30 min again gives t. An offset with odd seconds cannot pass
    // here, since its zone text drops them; the 20740 s case below would read back as t + 40.
    EXPECT_EQ(ParseRFC3339(got), t) << got;
  }
  // An offset with seconds (an old local mean time) is written to the minute.
  EXPECT_EQ(FormatRFC3339(t, 5 * 3600 + 45 * 60 + 40), "2026-12-20T10:01:10+05:45");
  // The zone comes from TZ "CST-8", set in report_test_util.h; POSIX counts offsets west of
  // Greenwich as positive, so -8 means UTC+8.
  EXPECT_EQ(FormatRFC3339Local(t), "2026-12-20T12:15:30+08:00");  // the tests' zone
}

// A missing or null member decodes to its zero value, while a member of the wrong type fails the
// whole answer. The last row is 2^64 - 1, which does not fit the signed 64-bit code.
TEST(QuibAgentAnswerTest, DecodeTable) {
  struct Case {
    const char* body;
    bool ok;
    int64_t code;
    const char* msg;
  } cases[] = {
      {R"({"code":1,"msg":"x"})", true, 1, "x"},
      {R"({"code":0,"msg":"ok","data":{"a":[1]}})", true, 0, "ok"},
      {R"({})", true, 0, ""},
      {R"({"code":null})", true, 0, ""},
      {"", false, 0, ""},
      {"null", true, 42, ""},  // an empty answer: it sets nothing
      {" null\n", true, 42, ""},
      {"[]", false, 0, ""},
      {R"({"code":"1"})", false, 0, ""},
      {R"({"code":1.5})", false, 0, ""},
      {R"({"msg":7})", false, 0, ""},
      {R"({"code":1)", false, 0, ""},
      {R"({"code":18446744073709551615})", false, 0, ""},
  };
  for (const Case& c : cases) {
    QuibAgentClientRespCommon answer;
    // A preset that no object in the table carries: it tells a code written as 0, as for {}, from
    // a code left untouched, as for null.
    answer.Code = 42;
    Error e = DecodeAgentAnswer(c.body, answer);
    EXPECT_EQ(e.ok(), c.ok) << c.body << " " << e.text();
    if (c.ok) {
      EXPECT_EQ(answer.Code, c.code) << c.body;
      EXPECT_EQ(answer.Msg, c.msg) << c.body;
    } else {
      EXPECT_EQ(answer.Code, 42) << "a failed decode leaves the answer alone: " << c.body;
    }
  }
}

// Returns the same values at each call, because the request test sends one copy and compares the
// recorded body with the JSON of another.
MediaReportDataUsageReq SampleReport() {
  MediaReportDataUsageReq r;
  r.DeviceID = "dev-1";
  r.ChannelID = 3;
  r.TenantID = "tenant";
  r.PrototypeType = "zlmp";
  r.StreamType = 1;
  r.PlayType = "live";
  r.IdcID = "idc";
  r.ServiceID = "02:42:ac:11:00:02";
  r.ServiceName = "korva";
  r.Payload = 123456;
  r.Interval = 60;
  r.StreamUuid = "user";
  r.StartTime = "2026-12-20T12:14:30+08:00";
  r.EndTime = "2026-12-20T12:15:30+08:00";
  return r;
}

// Both calls as the agent sees them: path, method, content type, the token that PyJWT
// accepts under the interface key with exactly the three text claims, and the bodies
// with their members in order.
TEST(QuibAgentClientTest, RequestsAsTheAgentSeesThem) {
  const std::string key = "interface-key";
  DevAgent agent(FreePort(), key);
  const QuibAgentClientWrapper& client = DefaultQuibAgentClient();

  // The same client object serves both rounds, so the second one shows that a changed expiry is
  // picked up without building a new client.
  for (int64_t expire : {120, 60}) {
    PointConfigAt(agent.port(), key, expire);
    // The agent's record grows over the rounds: before is 0, then 2, and the two new requests sit
    // at before and before + 1. RunCo waits for each call, which fixes their order.
    size_t before = agent.Requests().size();
    Error e1 = RunCo([&]() -> net::awaitable<Error> {
      MediaReportDataUsageResp resp;
      co_return co_await client.ReportDataUsage(SampleReport(), resp);
    });
    ASSERT_TRUE(e1.ok()) << e1.text();
    std::map<std::string, std::string> reg = {
        {"service_name", "KORVA"}, {"addr_type", "2"}, {"Zeta", "z"}, {"payload", "0.00"}};
    Error e2 = RunCo([&]() -> net::awaitable<Error> {
      RegisterServiceResp resp;
      co_return co_await client.RegisterService(reg, resp);
    });
    ASSERT_TRUE(e2.ok()) << e2.text();

    std::vector<Json> got = agent.WaitRequests(before + 2);
    ASSERT_EQ(got.size(), before + 2);
    const Json& report = got[before];
    const Json& regis = got[before + 1];
    EXPECT_EQ(report["path"], "/v1/media/data_usage/report");
    EXPECT_EQ(regis["path"], "/v1/service/korva/register");
    for (const Json* r : {&report, &regis}) {
      EXPECT_EQ((*r)["method"], "POST");
      EXPECT_EQ((*r)["status"], 200);
      EXPECT_EQ((*r)["auth"], "ok");
      EXPECT_EQ((*r)["headers"]["Content-Type"], "application/json");
      EXPECT_EQ((*r)["jwt_header"]["alg"], "HS256");
      EXPECT_EQ((*r)["jwt_header"]["typ"], "JWT");
      const Json& claims = (*r)["claims"];
      EXPECT_EQ(Keys(claims), (std::vector<std::string>{"zlsExp", "zlsIat", "zlsIss"}));
      EXPECT_EQ(claims["zlsIss"], "korva");
      std::string exp = claims["zlsExp"], iat = claims["zlsIat"];
      EXPECT_TRUE(exp.ends_with("+08:00")) << exp;
      // A malformed text parses to -1, so two bad claims would differ by 0 and still fail against
      // 120 or 60.
      EXPECT_EQ(ParseRFC3339(exp) - ParseRFC3339(iat), expire) << iat << " " << exp;
      EXPECT_LE(std::abs(ParseRFC3339(iat) - UnixNow()), 5);
    }
    EXPECT_EQ(Keys(report["body"]),
              (std::vector<std::string>{"deviceSn", "channelId", "tenantId", "prototypeType", "streamType",
                                        "playType", "idcId", "serviceId", "serviceName", "payload",
                                        "interval", "streamUuid", "startTime", "endTime"}));
    EXPECT_EQ(report["body"], ToJSON(SampleReport()));
    EXPECT_EQ(report["body"]["payload"], 123456);
    // The raw text is compared because order matters here: std::map sorts by byte, and 'Z' (0x5A)
    // comes before 'a' (0x61).
    EXPECT_EQ(regis["body_raw"], R"({"Zeta":"z","addr_type":"2","payload":"0.00","service_name":"KORVA"})");
  }
}

// The agent's answers: any 200 with a JSON object succeeds whatever its code; an empty
// 200, another status or no agent at all fails, logged once at ERROR with the URL.
TEST(QuibAgentClientTest, AnswersAndFailures) {
  const std::string key = "k2";
  struct Case {
    std::vector<std::string> agentArgs;
    const char* wantError;  // nullptr: success; "": any error
    int64_t code;
  } cases[] = {
      {{"--http-body", R"({"code":1,"msg":"x"})"}, nullptr, 1},
      {{}, nullptr, 0},
      {{"--http-body", ""}, "unexpected end of JSON input", 0},
      {{"--http-body", "ok"}, "", 0},
      {{"--http-status", "500"}, "status 500", 0},
      {{"--http-unreachable"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agentArgs.empty() ? "default" : c.agentArgs[0]);
    DevAgent agent(FreePort(), key, c.agentArgs);
    PointConfigAt(agent.port(), key);
    // Created anew for each case, so the counts below cover one call.
    LogCapture log;
    RegisterServiceResp resp;
    // A value none of the cases expects, so a code of 0 after a success must have come from the
    // answer.
    resp.Code = -7;
    Error e = RunCo([&]() -> net::awaitable<Error> {
      std::map<std::string, std::string> reg = {{"service_name", "KORVA"}};
      co_return co_await DefaultQuibAgentClient().RegisterService(reg, resp);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/v1/service/korva/register";
    if (!c.wantError) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(resp.Code, c.code);
      EXPECT_EQ(log.Count("[QuibAgentClientWrapper]doHttpRequest failed"), 0u);
      continue;
    }
    ASSERT_FALSE(e.ok());
    // The null case has already left through continue, so the pointer can be read here; an empty
    // text leaves the wording of the error open.
    if (*c.wantError) {
      EXPECT_EQ(e.text(), c.wantError);
    }
    EXPECT_EQ(log.Count("ERROR quib_agent_api.cpp"), 1u) << log.Text();
    EXPECT_EQ(log.Count("[QuibAgentClientWrapper]doHttpRequest failed, url " + url + ", " + e.text()), 1u)
        << log.Text();
  }
}

// A token under another key is refused by the agent, which the client sees as a status.
TEST(QuibAgentClientTest, WrongKeyIsRefusedByTheAgent) {
  DevAgent agent(FreePort(), "right-key");
  PointConfigAt(agent.port(), "wrong-key");
  Error e = RunCo([&]() -> net::awaitable<Error> {
    MediaReportDataUsageResp resp;
    co_return co_await DefaultQuibAgentClient().ReportDataUsage(SampleReport(), resp);
  });
  EXPECT_EQ(e.text(), "status 401");
  // A refused request is recorded too, so its auth verdict can be checked next to the status the
  // client saw.
  std::vector<Json> got = agent.WaitRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0]["auth"], "ok");
}

}  // namespace
}  // namespace korva::report
