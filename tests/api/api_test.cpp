/*
 * Tests the bearer token check and two HTTP endpoints of the API service. The first two tests call
 * the RFC 3339 parser and the authorization check directly, passing the latter a fixed time so
 * that expiry can be tested to the nanosecond. The other two start a server on loopback, send
 * requests with curl and compare the whole response body; they then check a second trace, either
 * the process log or the calls recorded by the disconnect tables. They must call Serve before
 * Post, which takes its port from the running server.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "../common/log_capture.h"
#include "api/api_service.h"
#include "api/authorization.h"
#include "crypto/jwt.h"
#include "../common/peer_process.h"

namespace korva::api {
namespace {

using namespace std::chrono_literals;

using test_support::RunCmd;

// Signing must succeed here, even with an empty key, because value() is taken unchecked; two tests
// rely on such a token to show that an empty key is refused.
std::string Token(std::string_view key, nlohmann::ordered_json claims) {
  return crypto::JwtSignHS256(key, claims).value();
}

TEST(AuthorizationTest, ParsesRFC3339Times) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
    int32_t nanos;
  };
  // The offset is subtracted to reach UTC: midnight on 2000-01-01 is 946684800, so +01:00 gives
  // 946684800 - 3600 = 946681200 and -00:30 gives 946684800 + 1800 = 946686600.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2000-01-01T00:00:00+01:00", true, 946681200, 0},
      {"2000-01-01T00:00:00-00:30", true, 946686600, 0},
      {"2024-02-29T12:34:56.5Z", true, 1709210096, 500000000},
      {"2024-02-29T12:34:56.123456789123Z", true, 1709210096, 123456789},  // cut to nanoseconds
      {"9999-12-31T23:59:59Z", true, 253402300799, 0},
      {"0000-01-01T00:00:00Z", true, -62167219200, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0},  // no such day
      {"2024-13-01T00:00:00Z", false, 0, 0},
      {"2024-01-01T24:00:00Z", false, 0, 0},
      {"2024-01-01T00:00:60Z", false, 0, 0},
      {"2024-01-01T00:00:00", false, 0, 0},  // no zone
      {"2024-01-01T00:00:00+0100", false, 0, 0},
      {"2024-01-01T00:00:00+24:00", false, 0, 0},
      {"2024-01-01t00:00:00Z", false, 0, 0},
      {"2024-01-01T00:00:00z", false, 0, 0},
      {"2024-01-01 00:00:00Z", false, 0, 0},
      {"2024-01-01T0:00:00Z", false, 0, 0},
      {"2024-01-01T00:00:00.Z", false, 0, 0},
      {"2024-01-01T00:00:00Zx", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // Values are compared when both sides agree on success. A refused text must give the same
    // error whatever is wrong with it, so callers cannot tell a bad day from a missing zone.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->seconds, c.seconds) << c.text;
      EXPECT_EQ(r->nanos, c.nanos) << c.text;
    } else if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "invalid token: invalid zlsExp");
    }
  }
}

TEST(AuthorizationTest, ChecksTheHeaderTheSignatureAndZlsExp) {
  // 1700000000 is 2023-11-14T22:13:20Z, so fractions of 501, 500 and 499 ns lie just after,
  // exactly at and just before now; the first two pass and the last is expired.
  const UnixTime now{1700000000, 500};
  const std::string key = "interface-key";
  const std::string good = Token(key, {{"zlsExp", "2023-11-14T22:13:20.000000501Z"}});  // now + 1 ns
  struct Case {
    std::string header;
    std::string key;
    const char* error;  // "": accepted
  };
  // The 23:13:21+01:00 case is 22:13:21Z, one second after now, and would pass by an hour if the
  // offset were ignored. In the last case zlsExp is far ahead, yet a past standard exp claim still
  // refuses the token, with the bare text.
  const Case cases[] = {
      {good, key, ""},
      {"Bearer " + good, key, ""},
      {"bEARER " + good, key, ""},
      {"Bearer  " + good, key, "invalid token"},  // one blank belongs to the prefix
      {"Basic " + good, key, "invalid token"},
      {"", key, "invalid token: no authorization header"},
      {good, "other-key", "invalid token"},
      {Token("", {{"zlsExp", "2099-01-01T00:00:00Z"}}), "", "invalid token: no interface key"},
      {Token(key, {{"zlsExp", "2023-11-14T22:13:20.0000005Z"}}), key, ""},  // equal: not after
      {Token(key, {{"zlsExp", "2023-11-14T22:13:20.000000499Z"}}), key, "invalid token: expired"},
      {Token(key, {{"zlsExp", "2023-11-14T23:13:21+01:00"}}), key, ""},
      {Token(key, {{"zlsExp", 1800000000}}), key, "invalid token: invalid zlsExp type"},
      {Token(key, {{"zlsExp", nullptr}}), key, "invalid token: invalid zlsExp type"},
      {Token(key, {{"zlsexp", "2099-01-01T00:00:00Z"}}), key, "invalid token: no zlsExp"},
      {Token(key, {{"zlsExp", "2099-01-01T00:00:00Z"}, {"exp", 1600000000}}), key, "invalid token"},
  };
  for (const auto& c : cases) {
    Error e = doVerifyAuthrization(c.header, c.key, now);
    EXPECT_EQ(e.text(), c.error) << c.header;
    // The error must not repeat the token. Searching for an empty header would match at position 0
    // and fail the check, so a byte that the message does not contain stands in for it.
    EXPECT_EQ(e.text().find(c.header.empty() ? "\x01" : c.header), std::string::npos);
  }
}

// The service on a loopback server, with keys of its own and a cache without Redis (every
// registration is refused: 1006 shows that the bearer passed).
class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::InitTestLog();
    net::StartIoThreads(4);
    cfg_.EnableUrlShortToken = true;
    cfg_.JWTKeyInterface.Set({"new-key", "new-key", "old-key"});
    cache_ = playurl::urlTokenCache::New({});
  }

  // A test passes its own disconnect tables, and their order in the vector is the order in which
  // they are asked.
  void Serve(std::vector<DisconnectTable> tables) {
    svc_ = std::make_shared<ApiService>(cfg_, *cache_, mqMsgHandlerVodDisconect(std::move(tables)));
    srv_ = net::HTTPServer::New(svc_->Router(), {});
    auto listen = [this]() { return srv_->Listen("127.0.0.1", 0); };
    // Port 0 lets the kernel choose a port. Waiting on the future means the listener is bound
    // before Post reads the port from LocalEndpoint.
    ASSERT_FALSE(net::asio::co_spawn(net::IoContext(), listen, net::asio::use_future).get());
    net::Spawn(
        net::IoContext(), [s = srv_]() -> net::awaitable<void> { co_await s->Serve(); }, "[test]api");
  }
  void TearDown() override {
    // srv_ is null when a test never called Serve.
    if (srv_) srv_->Close();
  }

  // Bearer and body go into single-quoted shell words, so neither may contain a single quote.
  // --data-binary makes curl send a POST, and -s keeps its progress output out of the result,
  // which RunCmd would otherwise mix in from standard error.
  std::string Post(const std::string& path, const std::string& bearer, const std::string& body) {
    return RunCmd("curl -s -H 'Authorization: Bearer " + bearer + "' --data-binary '" + body +
                  "' http://127.0.0.1:" + std::to_string(srv_->LocalEndpoint().port()) + path);
  }

  config::ServiceConfig cfg_;
  std::shared_ptr<playurl::urlTokenCache> cache_;
  std::shared_ptr<ApiService> svc_;
  std::shared_ptr<net::HTTPServer> srv_;
};

TEST_F(ApiServiceTest, TriesTheCurrentThenTheOldInterfaceKey) {
  Serve({});
  test_support::LogCapture log;
  const nlohmann::ordered_json claims = {{"zlsExp", "2099-01-01T00:00:00Z"}};
  // A complete request, so that the bearer alone decides between 1006 and 2000.
  const std::string body =
      R"({"device_id":"d","channel_id":1,"access_mode":"a","protocol_type":"zlmp","link_key":"l","url_token":"t"})";
  const std::string live = "/v1/paas/media/device/get_live_url";
  const std::string internal =
      "{\"code\":1006,\"msg\":\"server internal error\",\"data\":{\"url\":\"\",\"inner_url\":\"\"}}\n";
  EXPECT_EQ(Post(live, Token("new-key", claims), body), internal);
  EXPECT_EQ(Post(live, Token("old-key", claims), body), internal);
  EXPECT_EQ(Post(live, Token("gone-key", claims), body),
            "{\"code\":2000,\"msg\":\"invalid token\",\"data\":null}\n");
  // Refused by a claim once the old key verified it: that is the reason given.
  const nlohmann::ordered_json passed = {{"zlsExp", "2001-01-01T00:00:00Z"}};
  EXPECT_EQ(Post(live, Token("old-key", passed), body),
            "{\"code\":2000,\"msg\":\"invalid token: expired\",\"data\":null}\n");
  // With no previous key, a token signed with the empty key is no way in.
  cfg_.JWTKeyInterface.Set({"new-key", "new-key", ""});
  // The key set was changed while the server runs, and the next request already uses it. The
  // response gives the bare reason; that the old key was empty appears in the log.
  EXPECT_EQ(Post(live, Token("", claims), body), "{\"code\":2000,\"msg\":\"invalid token\",\"data\":null}\n");
  // Of the five requests, all but the first fail with the new key, hence 4. With the old key, the
  // gone-key token fails on its signature, hence 1; the expired token is not counted there because
  // the needle ends in a newline right after "invalid token". The two 1006 answers account for the
  // two saveToken lines.
  EXPECT_EQ(log.Count("getBodyFromRequest failed, doVerifyAuthrization by new failed, invalid token\n"), 4u);
  EXPECT_EQ(log.Count("getBodyFromRequest failed, doVerifyAuthrization by old failed, invalid token\n"), 1u);
  EXPECT_EQ(log.Count("by old failed, invalid token: no interface key\n"), 1u);
  EXPECT_EQ(log.Count("[api] saveToken AddToken failed, redis unavaliable"), 2u);
}

TEST_F(ApiServiceTest, DisconnectGoesThroughEveryTableChannelByChannelAndSaysHowManyItClosed) {
  // The tables run on an API thread; the answer comes back over a socket, which the thread
  // sanitizer does not see as an order: a lock of their own says it.
  std::mutex mu;
  std::vector<std::string> calls;
  auto table = [&](std::string name, size_t found) -> DisconnectTable {
    // name and found are copied because they are parameters of the outer lambda and are gone once
    // it returns; mu and calls are the test's own and are shared by reference.
    return [&, name, found](const std::string& d, const std::string& c, const std::string& u) {
      std::lock_guard g(mu);
      calls.push_back(name + ":" + d + "-" + c + "-" + u);
      return found;
    };
  };
  Serve({table("ws", 1), table("tcp", 2)});
  const std::string bearer = Token("new-key", {{"zlsExp", "2099-01-01T00:00:00Z"}});
  // Each of the two real channels closes 1 in "ws" and 2 in "tcp", so 2 * 3 = 6; the null entry is
  // skipped without failing the request.
  EXPECT_EQ(
      Post(
          "/v1/paas/korva/disconnect", bearer,
          R"({"channels":[{"device_id":"a","channel_id":1,"user_id":"u"},null,{"device_id":"b","channel_id":2}]})"),
      "{\"code\":1000,\"msg\":\"success\",\"data\":{\"closed\":6}}\n");
  // Both tables see a channel before the next one starts. The numeric channel_id arrives as text,
  // and a missing user_id as an empty string.
  const std::vector<std::string> want = {"ws:a-1-u", "tcp:a-1-u", "ws:b-2-", "tcp:b-2-"};
  {
    std::lock_guard g(mu);
    EXPECT_EQ(calls, want);
  }
  // An empty list is a success that closed nothing, not a bad request.
  EXPECT_EQ(Post("/v1/paas/korva/disconnect", bearer, R"({"channels":[]})"),
            "{\"code\":1000,\"msg\":\"success\",\"data\":{\"closed\":0}}\n");
}

}  // namespace
}  // namespace korva::api
