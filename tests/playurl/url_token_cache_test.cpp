#include "playurl/url_token_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "logging/logger.h"
#include "net/clock.h"
#include "playurl/startup.h"
#include "playurl/token_check.h"
#include "redis_test_util.h"

namespace korva::playurl {
namespace {

using korva::testing::Await;
using korva::testing::Launch;
using korva::testing::liveRequest;
using korva::testing::RedisCli;
using korva::testing::ShortToken;
using korva::testing::UniqueID;
using std::chrono::seconds;
using std::chrono::system_clock;
using namespace std::chrono_literals;
using LookupResult = Result<std::shared_ptr<const URLRequestParams>>;

const std::string kCurrent = "stream-key-current";
const std::string kOld = "stream-key-old";

// The tests' clock: fixed when gFixed is set, otherwise the real one.
std::atomic<int64_t> gFixed{0};
system_clock::time_point testNow() {
  if (const int64_t f = gFixed.load()) return system_clock::time_point(seconds(f));
  return system_clock::now();
}
int64_t nowSec() {
  return TimestampUtil::ConvertTimeToUTCTimestamp(testNow()).value();
}

RedisPoolOptions optionsFor(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  RedisPoolOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.ReadWriteTimeout = limit;
  return o;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gFixed = 0;
    keys_.Set({kCurrent, kCurrent, kOld});
  }
  void TearDown() override {
    for (auto& c : caches_) c->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the clean-up tasks end their pass
    threads_.reset();
  }
  // A cache (one node) on the Redis at `port`; without a port it has no pool.
  std::shared_ptr<urlTokenCache> node(
      std::optional<int> port,
      urlTokenCache::Options::CleanUp mode = urlTokenCache::Options::CleanUp::kExpiryIndex,
      std::chrono::milliseconds redisLimit = std::chrono::milliseconds(5000)) {
    auto c = urlTokenCache::New({&keys_, ctx_.get_executor(), testNow, mode});
    if (port) c->Start(RedisPool::New(optionsFor(*port, redisLimit)));
    caches_.push_back(c);
    return c;
  }
  std::string token(const std::string& key = kCurrent, int64_t ttl = 120) {
    return ShortToken(UniqueID("t"), nowSec() + ttl, key);
  }
  Error add(urlTokenCache& c, const URLRequestParams& req) {
    return Await(ctx_, c.AddToken(req.GetDeviceID(), 1, req));
  }
  LookupResult get(urlTokenCache& c, const std::string& device, const std::string& tok,
                   net::Duration wait = 1s) {
    return Await(ctx_, c.GetTokenWithTimeout(device, tok, wait));
  }

  config::JWTKeyConfig keys_;
  net::asio::io_context ctx_;
  std::unique_ptr<net::IoThreads> threads_ = std::make_unique<net::IoThreads>(ctx_, 4);
  std::vector<std::shared_ptr<urlTokenCache>> caches_;
};

class RedisCacheTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    auto p = korva::testing::SharedRedisPort();
    if (!p) GTEST_SKIP() << korva::testing::kNoRedis;
    port_ = *p;
  }
  std::string redisKey(const std::string& tok) { return std::string(kRedisKeyPrefix) + tok; }
  int port_ = 0;
};

TEST(TokenBucketOf, SumOfBytesModHundred) {
  EXPECT_EQ(TokenBucketOf("abc"), 94U);
  EXPECT_EQ(TokenBucketOf(""), 0U);
  EXPECT_EQ(TokenBucketOf("\xff"), 55U);  // bytes are unsigned
  EXPECT_EQ(TokenBucketOf("\xff\xff\xff\xff"), 20U);
}

TEST_F(CacheTest, WithoutRedisEverythingIsUnavailable) {
  auto c = node(std::nullopt);
  const auto tok = token();
  EXPECT_EQ(c->VerifyToken(tok).text(), "redis unavaliable");
  EXPECT_EQ(add(*c, liveRequest(tok, "d")).text(), "redis unavaliable");
  EXPECT_EQ(get(*c, "d", tok).error().text(), "redis unavaliable");
  EXPECT_TRUE(c->VerifyToken(tok) == TokenCacheErrors().RedisUnavailable);  // the one error of the set
  // Start-up with short tokens off makes no pool either.
  config::Global().EnableUrlShortToken = false;
  StartShortTokenCache();
  EXPECT_EQ(URLTokenCache().VerifyToken(tok).text(), "redis unavaliable");
}

// VerifyToken checks form, expiry and signature only: a pool that reaches no server will do.
TEST_F(CacheTest, VerifyToken) {
  auto c = node(korva::testing::FreeLoopbackPort());
  constexpr int64_t T = 1800000000;
  gFixed = T;
  struct Case {
    std::string token;
    bool ok;
  };
  const std::string full = ShortToken("u1", T, kCurrent);
  const std::string base = "u1_" + std::to_string(T) + "_";
  std::string upper = full;
  for (size_t i = base.size(); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const Case cases[] = {
      {full, true},                                // expiry at the current second
      {ShortToken("u1", T - 1, kCurrent), false},  // one second past
      {ShortToken("u1", T + 600, kCurrent, 20), true},
      {ShortToken("u1", T + 600, kCurrent, 19), false},
      {ShortToken("u1", T + 600, kOld, 20), true},  // the previous key
      {ShortToken("u1", T + 600, "unknown"), false},
      {full + "0", false},
      {upper, false},
      {base, false},
      {"u1_" + std::to_string(T), false},
      {"a_b_c_d", false},
      {"u1_x_" + full.substr(base.size()), false},
      {"", false},
  };
  for (const auto& k : cases) {
    const Error e = c->VerifyToken(k.token);
    EXPECT_EQ(e.ok(), k.ok) << k.token;
    if (!k.ok) {
      EXPECT_EQ(e.text(), "invalid token");
    }
  }
  gFixed = T + 1;
  EXPECT_EQ(c->VerifyToken(full).text(), "invalid token");
  // KeyOld stops working once rotated out.
  keys_.Set({kCurrent, kCurrent, kCurrent});
  gFixed = T;
  EXPECT_EQ(c->VerifyToken(ShortToken("u1", T + 600, kOld)).text(), "invalid token");
  // An unset key is no key: a token signed with the empty key is a forgery.
  const std::string forged = ShortToken("u1", T + 600, "");
  for (const config::JWTKeyConfig::Keys& k :
       {config::JWTKeyConfig::Keys{kCurrent, kCurrent, ""}, config::JWTKeyConfig::Keys{"", "", kOld},
        config::JWTKeyConfig::Keys{"", "", ""}}) {
    keys_.Set(k);
    EXPECT_EQ(c->VerifyToken(forged).text(), "invalid token")
        << "current '" << k.KeyCurrent.view() << "' old '" << k.KeyOld.view() << "'";
  }
}

TEST_F(RedisCacheTest, RegisterThenLookUp) {
  auto c = node(port_);
  const int64_t expiry = nowSec() + 120;
  const auto tok = ShortToken(UniqueID("t"), expiry, kCurrent);
  const auto req = liveRequest(tok, "dev1");
  ASSERT_FALSE(add(*c, req)) << "register";
  auto got = get(*c, "dev1", tok);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(ToJSON(*got.value()), ToJSON(req));

  // What Redis holds, read by redis-cli.
  const auto stored = RedisCli(port_, redisKey(tok).insert(0, "GET "));
  auto j = nlohmann::ordered_json::parse(stored);
  std::vector<std::string> names;
  for (auto& [k, v] : j.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"url_params", "url_expire_timestamp", "add_time", "used"}));
  EXPECT_EQ(j["url_params"], ToJSON(req));
  EXPECT_EQ(j["url_expire_timestamp"], expiry);
  EXPECT_EQ(j["used"], false);
  EXPECT_EQ(j["add_time"].get<std::string>().size(), 19U);
  const int ttl = std::stoi(RedisCli(port_, "TTL " + redisKey(tok)));
  EXPECT_GT(ttl, 50);
  EXPECT_LE(ttl, 60);

  EXPECT_EQ(add(*c, req).text(), "token already added");
  EXPECT_EQ(get(*c, "dev2", tok).error().text(), "illegal use of other device token");
  EXPECT_EQ(add(*c, liveRequest(ShortToken(UniqueID("t"), nowSec() - 1, kCurrent), "dev1")).text(),
            "invalid token");
  EXPECT_EQ(add(*c, liveRequest(ShortToken(UniqueID("t"), nowSec() + 60, "bad-key"), "dev1")).text(),
            "invalid token");
  URLRequestParams unknownMode = req;
  unknownMode.PlayMode = "playback";
  EXPECT_EQ(add(*c, unknownMode).text(), "invalid token");

  // Once in memory, a lookup needs no Redis round trip.
  RedisCli(port_, "DEL " + redisKey(tok));
  EXPECT_TRUE(get(*c, "dev1", tok).ok());
}

TEST_F(RedisCacheTest, SecondNodeSeesTheEntryThroughRedis) {
  auto a = node(port_);
  auto b = node(port_);
  const auto tok = token();
  ASSERT_FALSE(add(*a, liveRequest(tok, "dev1")));
  auto got = get(*b, "dev1", tok);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value()->GetURLToken(), tok);
  // The copy now lives in b's memory.
  RedisCli(port_, "DEL " + redisKey(tok));
  EXPECT_TRUE(get(*b, "dev1", tok).ok());
  EXPECT_EQ(get(*b, "dev2", tok).error().text(), "illegal use of other device token");
}

TEST_F(RedisCacheTest, OnceOnlyToken) {
  auto a = node(port_);
  auto b = node(port_);
  const auto tok = token();
  ASSERT_FALSE(add(*a, liveRequest(tok, "dev1", true)));
  ASSERT_TRUE(get(*a, "dev1", tok).ok());
  EXPECT_EQ(nlohmann::json::parse(RedisCli(port_, "GET " + redisKey(tok)))["used"], true);
  EXPECT_GT(std::stoi(RedisCli(port_, "TTL " + redisKey(tok))), 50);  // rewritten with the full time-to-live
  EXPECT_EQ(get(*a, "dev1", tok).error().text(), "token already used");
  EXPECT_EQ(get(*b, "dev1", tok).error().text(), "token already used");  // read from Redis

  // Presented for the wrong device, a once-only token is used up.
  const auto tok2 = token();
  ASSERT_FALSE(add(*a, liveRequest(tok2, "dev1", true)));
  EXPECT_EQ(get(*a, "devX", tok2).error().text(), "illegal use of other device token");
  EXPECT_EQ(get(*a, "dev1", tok2).error().text(), "token already used");
}

// Once-only for the whole fleet: every node claims the token in Redis at its use, the
// registering one included, whatever its own copy says.
TEST_F(RedisCacheTest, OnceOnlyTokenHoldsForTheFleet) {
  auto a = node(port_);
  auto b = node(port_);
  const auto tok = token();
  ASSERT_FALSE(add(*a, liveRequest(tok, "dev1", true)));
  ASSERT_TRUE(get(*b, "dev1", tok).ok());
  EXPECT_EQ(get(*a, "dev1", tok).error().text(), "token already used");  // a's copy said unused

  // Written by another node, in the stored form or another spelling of it (the claim keeps
  // the text but for its "used" member): raced by both nodes at once, one lookup wins.
  auto pool = RedisPool::New(optionsFor(port_));
  auto lease = pool->Get();
  ASSERT_TRUE(lease.ok()) << lease.error().text();
  for (int round = 0; round < 100; ++round) {
    const auto t = token();
    cachedTokenInfo entry;
    entry.URLParams = std::make_shared<const URLRequestParams>(liveRequest(t, "dev1", true));
    entry.URLExpireTimestamp = nowSec() + 120;
    entry.AddTime = "2027-01-04 12:00:00";
    const std::string text = ToJSON(entry).dump(round % 2 == 0 ? -1 : 1);
    const std::string key = redisKey(t);
    const std::string_view set[] = {"SET", key, text, "EX", "120"};
    ASSERT_TRUE(lease->Do(std::span<const std::string_view>(set)).ok());
    auto fromA = Launch(ctx_, a->GetTokenWithTimeout("dev1", t, 1s));
    auto fromB = Launch(ctx_, b->GetTokenWithTimeout("dev1", t, 1s));
    const auto ra = *fromA.get(), rb = *fromB.get();
    ASSERT_EQ(ra.ok() + rb.ok(), 1) << round << " " << (ra.ok() ? "" : ra.error().text()) << " "
                                    << (rb.ok() ? "" : rb.error().text());
    EXPECT_EQ((ra.ok() ? rb : ra).error().text(), "token already used");
    const std::string_view getKey[] = {"GET", key};
    auto stored = lease->Do(std::span<const std::string_view>(getKey));
    ASSERT_TRUE(stored.ok());
    if (round % 2 == 0) {
      std::string want = text;
      want.replace(want.find("\"used\":false"), 12, "\"used\":true");
      EXPECT_EQ(stored->str, want);  // every other byte as it was
    }
    EXPECT_EQ(nlohmann::json::parse(stored->str)["used"], true);
    const std::string_view ttl[] = {"TTL", key};
    EXPECT_GT(lease->Do(std::span<const std::string_view>(ttl))->integer, 100);
  }
}

// Without an answer from Redis the node's own copy decides (the process-level test reads
// the line that says so).
TEST_F(RedisCacheTest, OnceOnlyClaimUnderAPausedRedisFallsBackToTheNodesCopy) {
  korva::testing::PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  auto a = node(redis.Port(), urlTokenCache::Options::CleanUp::kExpiryIndex, std::chrono::milliseconds(500));
  const auto tok = token();
  ASSERT_FALSE(add(*a, liveRequest(tok, "dev1", true)));
  redis.Pause();
  EXPECT_TRUE(get(*a, "dev1", tok).ok());
  EXPECT_EQ(get(*a, "dev1", tok).error().text(), "token already used");  // the copy says used now
  redis.Resume();
}

// On the manual clock, which stands still: the registration, not the time, ends the wait.
TEST_F(RedisCacheTest, WaitingLookupWokenByRegistration) {
  net::ManualTime clock;
  auto c = node(port_);
  const auto tok = token();
  auto waiting = Launch(ctx_, c->GetTokenWithTimeout("dev1", tok, kShortTokenWait));
  ASSERT_TRUE(clock.AwaitArmed(kShortTokenWait));  // it waits
  ASSERT_FALSE(add(*c, liveRequest(tok, "dev1")));
  auto got = std::move(*waiting.get());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got.value()->GetDeviceID(), "dev1");

  // A waiter for another device is woken too, and refused.
  const auto tok2 = token();
  auto other = Launch(ctx_, c->GetTokenWithTimeout("devX", tok2, kShortTokenWait));
  ASSERT_TRUE(clock.AwaitArmed(kShortTokenWait, 2));
  ASSERT_FALSE(add(*c, liveRequest(tok2, "dev1")));
  EXPECT_EQ(other.get()->error().text(), "illegal use of other device token");
}

// The stream servers' wait of 10 s, on the manual clock: the lookup gives up at 10 s, not
// a millisecond before.
TEST_F(RedisCacheTest, WaitTimesOut) {
  net::ManualTime clock;
  auto a = node(port_);
  auto b = node(port_);
  const auto tok = token();
  auto waiting = Launch(ctx_, a->GetTokenWithTimeout("dev1", tok, kShortTokenWait));
  ASSERT_TRUE(clock.AwaitArmed(kShortTokenWait));
  // A registration on another node does not wake this one's waiters.
  ASSERT_FALSE(add(*b, liveRequest(tok, "dev1")));
  clock.AdvanceTo(kShortTokenWait - 1ms);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  clock.AdvanceTo(kShortTokenWait);
  EXPECT_EQ(waiting.get()->error().text(), "wait token timeout");
  // A later lookup finds it through Redis.
  EXPECT_TRUE(get(*a, "dev1", tok).ok());
  // No wait at all with a limit of zero.
  EXPECT_EQ(get(*a, "dev1", token(), 0s).error().text(), "wait token timeout");
}

// A waiter whose wait timed out (its receive cancelled) must not keep the others from
// being woken by the registration that follows.
TEST_F(RedisCacheTest, WaiterWokenAfterAnotherTimedOut) {
  net::ManualTime clock;
  auto c = node(port_);
  const auto tok = token();
  auto patient = Launch(ctx_, c->GetTokenWithTimeout("dev1", tok, 10s));
  auto hasty = Launch(ctx_, c->GetTokenWithTimeout("dev1", tok, 1s));
  ASSERT_TRUE(clock.AwaitArmed(10s) && clock.AwaitArmed(1s));
  clock.AdvanceTo(1s);
  EXPECT_EQ(hasty.get()->error().text(), "wait token timeout");
  ASSERT_FALSE(add(*c, liveRequest(tok, "dev1")));
  auto got = std::move(*patient.get());
  ASSERT_TRUE(got.ok()) << got.error().text();
}

// Two clients woken by one registration of a once-only token: one plays, one is refused.
TEST_F(RedisCacheTest, OnceOnlyTokenAfterAWaitOpensOneConnection) {
  net::ManualTime clock;
  auto c = node(port_);
  const auto tok = token();
  std::vector<std::future<std::optional<LookupResult>>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(Launch(ctx_, c->GetTokenWithTimeout("dev1", tok, 10s)));
  ASSERT_TRUE(clock.AwaitArmed(10s, 4));  // all four wait
  ASSERT_FALSE(add(*c, liveRequest(tok, "dev1", true)));
  int ok = 0, used = 0;
  for (auto& w : waiting) {
    auto r = std::move(*w.get());
    if (r.ok()) {
      ++ok;
    } else if (r.error().text() == "token already used") {
      ++used;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(used, 3);
  EXPECT_EQ(nlohmann::json::parse(RedisCli(port_, "GET " + redisKey(tok)))["used"], true);
}

TEST_F(RedisCacheTest, ZeroTimeToLiveRefusedByRedisButServedFromMemory) {
  auto c = node(port_);
  const auto tok = token();
  EXPECT_EQ(add(*c, liveRequest(tok, "dev1", false, 0)).text(), "ERR invalid expire time in 'set' command");
  EXPECT_EQ(RedisCli(port_, "EXISTS " + redisKey(tok)), "0");
  EXPECT_TRUE(get(*c, "dev1", tok).ok());
  EXPECT_EQ(add(*c, liveRequest(tok, "dev1", false, 60)).text(), "token already added");
}

TEST_F(RedisCacheTest, BadValuesInRedis) {
  auto c = node(port_);
  struct Case {
    std::string value, err;
  };
  const Case cases[] = {
      {"{bad", "json: invalid cached token info"},
      {"[]", "json: cannot unmarshal array into cachedTokenInfo"},
      {R"({"used":"yes"})", "json: cannot unmarshal string into field used of type bool"},
      {R"({"url_params":{"play_mode":"live","live":{"channel_id":"1"}}})",
       "json: cannot unmarshal string into field channel_id of type int64"},
  };
  for (const auto& k : cases) {
    const auto tok = token();
    const std::string cmd = "SET " + redisKey(tok) + " '" + k.value + "'";
    ASSERT_EQ(RedisCli(port_, cmd), "OK");
    EXPECT_EQ(get(*c, "dev1", tok).error().text(), k.err) << k.value;
  }
  // A readable entry whose record for its mode is missing is nobody's device.
  const auto tok = token();
  ASSERT_EQ(RedisCli(port_, "SET " + redisKey(tok) + R"( '{"url_params":{"play_mode":"live"}}')"), "OK");
  EXPECT_EQ(get(*c, "dev1", tok).error().text(), "illegal use of other device token");
}

// Redis goes away mid-test and comes back: errors, no crash, then service as before.
TEST_F(RedisCacheTest, RedisStoppedAndRestarted) {
  korva::testing::PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  auto c = node(redis.Port());
  const auto before = token();
  ASSERT_FALSE(add(*c, liveRequest(before, "dev1")));

  redis.Stop();
  const Error down = add(*c, liveRequest(token(), "dev1"));
  EXPECT_TRUE(down);
  auto unknown = get(*c, "dev1", token(), 10s);
  EXPECT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().text(), "wait token timeout");  // the Redis error, at once
  EXPECT_TRUE(get(*c, "dev1", before).ok());                // memory still serves

  ASSERT_TRUE(redis.Start());
  // Idle connections from before the restart fail once each and are dropped (at most
  // the ten the pool keeps); then registrations work again.
  int failures = 0;
  std::string after;
  for (;;) {
    after = token();
    const Error err = add(*c, liveRequest(after, "dev1"));
    if (!err) break;
    ASSERT_LT(++failures, 11) << err.text();
  }
  auto fresh = node(redis.Port());
  EXPECT_TRUE(get(*fresh, "dev1", after).ok());
  EXPECT_TRUE(get(*c, "dev1", token(), 0s).error() ==
              TokenCacheErrors().WaitTokenTimeout);  // Redis answers again
}

// Registrations and lookups at once against a stalled Redis, all of them in one bucket:
// each answers with the time-out within its own Redis limit, none waits behind another
// (a lock held over Redis calls, or a wait for a connection, would make them stack).
TEST_F(RedisCacheTest, StalledRedisLimitsDoNotStack) {
  korva::testing::PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  constexpr auto kLimit = std::chrono::milliseconds(1500);
  auto c = node(redis.Port(), urlTokenCache::Options::CleanUp::kExpiryIndex, kLimit);
  auto other = node(redis.Port());  // another node, which registered what the lookups look for
  constexpr int kEach = 16;
  std::string first = token();
  const size_t bucket = TokenBucketOf(first);
  auto inBucket = [&] {
    for (;;) {
      std::string t = token();
      if (TokenBucketOf(t) == bucket) return t;
    }
  };
  std::vector<std::string> registered, looked;
  for (int i = 0; i < kEach; ++i) {
    registered.push_back(i == 0 ? first : inBucket());
    looked.push_back(inBucket());
    ASSERT_FALSE(add(*other, liveRequest(looked.back(), "dev1")));
  }
  ASSERT_FALSE(add(*c, liveRequest(inBucket(), "dev1")));  // the node's links are up

  redis.Pause();
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  auto timed = [](auto op) -> net::awaitable<std::pair<std::string, Clock::duration>> {
    const auto t0 = Clock::now();
    const Error err = co_await std::move(op);
    co_return std::pair(err ? err.text() : std::string("ok"), Clock::now() - t0);
  };
  auto lookupError = [](net::awaitable<LookupResult> op) -> net::awaitable<Error> {
    auto r = co_await std::move(op);
    co_return r.ok() ? Error() : r.error();
  };
  std::vector<std::future<std::optional<std::pair<std::string, Clock::duration>>>> calls;
  for (int i = 0; i < kEach; ++i) {
    calls.push_back(Launch(ctx_, timed(c->AddToken("dev1", 1, liveRequest(registered[i], "dev1")))));
    calls.push_back(Launch(ctx_, timed(lookupError(c->GetTokenWithTimeout("dev1", looked[i], 10s)))));
  }
  for (auto& f : calls) {
    auto [text, took] = *f.get();
    EXPECT_EQ(text, "redis: read time-out");
    EXPECT_LT(took, 2 * kLimit) << "limits stacked";
  }
  EXPECT_LT(Clock::now() - began, 2 * kLimit);
  redis.Resume();

  // Served again, and the registrations that failed stayed usable from this node's memory.
  EXPECT_FALSE(add(*c, liveRequest(inBucket(), "dev1")));
  EXPECT_TRUE(get(*c, "dev1", registered[0]).ok());
  EXPECT_TRUE(get(*c, "dev1", looked[0]).ok());
}

// Pass by pass, on the manual clock (a pass every 20 ms of it; each one arms the pause
// after it as it ends) and the tests' wall clock.
TEST_F(RedisCacheTest, CleanUpRemovesExpiredEntries) {
  using Mode = urlTokenCache::Options::CleanUp;
  for (const Mode mode : {Mode::kExpiryIndex, Mode::kFullScan}) {
    net::ManualTime clock;
    const int64_t t0 = TimestampUtil::ConvertTimeToUTCTimestamp(system_clock::now()).value();
    gFixed = t0;
    auto c = node(port_, mode);
    const auto soon = token(kCurrent, 5);
    const auto late = token(kCurrent, 100);
    ASSERT_FALSE(add(*c, liveRequest(soon, "dev1")));
    ASSERT_FALSE(add(*c, liveRequest(late, "dev1")));
    // A copy loaded through Redis by a lookup is cleaned up as well.
    const auto loaded = token(kCurrent, 5);
    auto other = node(port_);
    ASSERT_FALSE(add(*other, liveRequest(loaded, "dev1")));
    other->Stop();  // its clean-up ends at its next pause
    ASSERT_TRUE(get(*c, "dev1", loaded).ok());
    EXPECT_EQ(Await(ctx_, c->MemoryEntries()), 3U);
    gFixed = t0 + 5;  // at the expiry second: still valid, still kept
    clock.AdvanceTo(kCleanUpPause);
    ASSERT_TRUE(clock.AwaitArmed(2 * kCleanUpPause));  // that pass is over
    EXPECT_EQ(Await(ctx_, c->MemoryEntries()), 3U);
    gFixed = t0 + 6;  // past it: the next pass removes them
    clock.AdvanceTo(2 * kCleanUpPause);
    ASSERT_TRUE(clock.AwaitArmed(3 * kCleanUpPause));
    EXPECT_EQ(Await(ctx_, c->MemoryEntries()), 1U);
    EXPECT_TRUE(get(*c, "dev1", late).ok());
    EXPECT_EQ(RedisCli(port_, "EXISTS " + redisKey(soon)), "1");  // Redis entries end by their TTL
    c->Stop();
  }
}

// Tokens, their parts and Redis keys never reach the log, whatever path a request takes.
TEST_F(RedisCacheTest, TokensStayOutOfTheLog) {
  // The logger keeps its file open across Init calls: one directory per process, and
  // only what this run added is read.
  struct LogDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / UniqueID("korva-playurl-log-");
    LogDir() { std::filesystem::create_directories(path); }
    ~LogDir() { std::filesystem::remove_all(path); }
  };
  static const LogDir logDir;
  const auto& dir = logDir.path;
  logging::Default().Init(0, dir.string(), false, 0);
  klog::Infoln("[test] log check starts");
  logging::Default().Release();
  const std::string file = logging::Default().CurrentFile();
  ASSERT_FALSE(file.empty());
  const auto start = std::filesystem::file_size(file);
  auto c = node(port_);
  const auto tok = token();
  const auto once = token();
  std::vector<std::string> secrets = {tok, once};
  ASSERT_FALSE(add(*c, liveRequest(tok, "dev1")));
  add(*c, liveRequest(tok, "dev1"));
  get(*c, "dev1", tok);
  get(*c, "devX", tok);
  add(*c, liveRequest(once, "dev1", true));
  get(*c, "dev1", once);
  get(*c, "dev1", once);
  const auto expired = ShortToken(UniqueID("t"), nowSec() - 5, kCurrent);
  secrets.push_back(expired);
  c->VerifyToken(expired);
  add(*c, liveRequest(expired, "dev1"));
  const auto waited = token();
  secrets.push_back(waited);
  {
    net::ManualTime clock;
    auto waiting = Launch(ctx_, c->GetTokenWithTimeout("dev1", waited, 1s));
    ASSERT_TRUE(clock.AwaitArmed(1s));
    clock.AdvanceTo(1s);
    EXPECT_EQ(waiting.get()->error().text(), "wait token timeout");
  }
  const auto zero = token();
  secrets.push_back(zero);
  add(*c, liveRequest(zero, "dev1", false, 0));
  logging::Default().Release();

  ASSERT_EQ(logging::Default().CurrentFile(), file);
  std::ifstream in(file);
  in.seekg(static_cast<std::streamoff>(start));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("[urlTokenCache]AddToken"), std::string::npos);
  EXPECT_NE(text.find("token already used"), std::string::npos);
  EXPECT_EQ(text.find(kRedisKeyPrefix), std::string::npos);
  for (const auto& s : secrets) {
    EXPECT_EQ(text.find(s.substr(0, s.find('_'))), std::string::npos) << "uuid in the log";
    EXPECT_EQ(text.find(s.substr(s.rfind('_') + 1)), std::string::npos) << "signature in the log";
  }
}

// Many callers on many threads: registrations, lookups from memory and through Redis,
// waits woken by registrations, and one once-only token raced by many clients.
TEST_F(RedisCacheTest, ConcurrentCallers) {
  auto a = node(port_);
  auto b = node(port_);
  constexpr int kTokens = 48;
  std::vector<std::string> toks;
  for (int i = 0; i < kTokens; ++i) toks.push_back(token());
  std::vector<std::future<std::optional<LookupResult>>> waits;
  for (int i = 0; i < kTokens; i += 3)
    waits.push_back(Launch(ctx_, a->GetTokenWithTimeout("dev1", toks[i], 10s)));
  std::vector<std::future<std::optional<Error>>> adds;
  for (const auto& t : toks) adds.push_back(Launch(ctx_, a->AddToken("dev1", 1, liveRequest(t, "dev1"))));
  for (auto& f : adds) EXPECT_FALSE(*f.get());
  for (auto& w : waits) EXPECT_TRUE(w.get()->ok());
  std::vector<std::future<std::optional<LookupResult>>> gets;
  for (const auto& t : toks) {
    gets.push_back(Launch(ctx_, a->GetTokenWithTimeout("dev1", t, 1s)));
    gets.push_back(Launch(ctx_, b->GetTokenWithTimeout("dev1", t, 1s)));
  }
  for (auto& g : gets) EXPECT_TRUE(g.get()->ok());

  const auto once = token();
  ASSERT_FALSE(add(*a, liveRequest(once, "dev1", true)));
  std::vector<std::future<std::optional<LookupResult>>> racers;
  for (int i = 0; i < 16; ++i) racers.push_back(Launch(ctx_, a->GetTokenWithTimeout("dev1", once, 1s)));
  int ok = 0;
  for (auto& r : racers) ok += r.get()->ok() ? 1 : 0;
  EXPECT_EQ(ok, 1);
}

}  // namespace
}  // namespace korva::playurl
