#include "playurl/redis_sentinel.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "net/async.h"
#include "playurl/redis_link.h"
#include "playurl/url_token_cache.h"
#include "sentinel_group.h"

namespace korva::playurl {
namespace {

using korva::testing::Await;
using korva::testing::kSentinelMaster;
using korva::testing::Launch;
using korva::testing::liveRequest;
using korva::testing::PrivateRedis;
using korva::testing::RedisCli;
using korva::testing::SentinelGroup;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kKey = "stream-key";

TEST(ParseSentinels, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseSentinels(" 127.0.0.1:26379 ,h2:1,,[::1]:26380").value(),
            (V{"127.0.0.1:26379", "h2:1", "[::1]:26380"}));
  for (const char* bad : {"", " , ", "h", "h:", ":1", "h:0", "h:65536", "h:1x", "a:1,b"}) {
    EXPECT_FALSE(ParseSentinels(bad).ok()) << bad;
  }
}

// What start-up tells from the sentinels' answers: each is asked in turn, and the master
// it names must answer ROLE as the master. A sentinel here watches the master and its
// replica under two names, and wants a password.
TEST(RedisMasterFind, AsksEachSentinelAndChecksTheRole) {
  korva::testing::TempDir dir;
  PrivateRedis master;
  PrivateRedis replica("--dir " + dir.Path().string() + " --replicaof 127.0.0.1 " +
                       std::to_string(master.Port()));
  PrivateRedis sentinel;
  const int gone = korva::testing::FreeLoopbackPort();  // a master that does not answer
  sentinel.SetHead(korva::testing::WriteSentinelConfig(
      dir.Path(), sentinel.Port(),
      {"m " + std::to_string(master.Port()) + " 1", "r " + std::to_string(replica.Port()) + " 1",
       "d " + std::to_string(gone) + " 1"},
      "requirepass pw\n"));
  ASSERT_TRUE(master.Start() && replica.Start() && sentinel.Start());
  const std::string closed = "127.0.0.1:" + std::to_string(korva::testing::FreeLoopbackPort());
  struct Case {
    std::string sentinels, name, password, err;  // err: a part of the error; empty: found
  };
  const Case cases[] = {
      {sentinel.Address(), "m", "pw", ""},
      {closed + "," + sentinel.Address(), "m", "pw", ""},  // the next one answers
      {sentinel.Address(), "m", "", sentinel.Address() + ": NOAUTH"},
      {sentinel.Address(), "nope", "pw", "no master named nope"},
      {sentinel.Address(), "r", "pw", std::to_string(replica.Port()) + " is slave, not the master"},
      {sentinel.Address(), "d", "pw", "master 127.0.0.1:" + std::to_string(gone) + ": Connection refused"},
      {closed, "m", "pw", closed + ": Connection refused"},
  };
  for (const auto& c : cases) {
    RedisSentinelOptions o;
    o.Sentinels = ParseSentinels(c.sentinels).value();
    o.MasterName = c.name;
    o.Password = c.password;
    auto found = RedisMaster::Find(o);
    if (c.err.empty()) {
      ASSERT_TRUE(found.ok()) << c.sentinels << " " << found.error().text();
      EXPECT_EQ(found.value()->Current().Port, master.Port());
    } else {
      ASSERT_FALSE(found.ok()) << c.sentinels << " " << c.name;
      EXPECT_NE(found.error().text().find(c.err), std::string::npos) << found.error().text();
    }
  }
}

// At start-up no answer ends the process, as a Redis that does not answer does (no server
// here: the death test's child runs this test again).
TEST(RedisMasterFind, NoAnswerEndsTheStartUp) {
  const std::string closed = "127.0.0.1:" + std::to_string(korva::testing::FreeLoopbackPort());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ConnectRedisThroughSentinels(closed, "m", crypto::Secret("pw"), "", {}),
              ::testing::ExitedWithCode(1),
              "ping redis failed, error: redis sentinels of m: 127\\.0\\.0\\.1:[0-9]+: Connection refused");
  EXPECT_EXIT(ConnectRedisThroughSentinels(closed, "", {}, "", {}), ::testing::ExitedWithCode(1),
              "ping redis failed, error: redis.master_name is empty");
}

class SentinelTest : public ::testing::Test {
 protected:
  void SetUp() override { keys_.Set({kKey, kKey, kKey}); }
  void TearDown() override {
    for (auto& c : caches_) c->Stop();
    std::this_thread::sleep_for(60ms);  // the clean-up tasks end their pass
    threads_.reset();
  }
  // The pool of a node, as start-up makes it.
  std::shared_ptr<RedisPool> followed() {
    return ConnectRedisThroughSentinels(group_.Sentinels(), kSentinelMaster, {}, "", {});
  }
  std::shared_ptr<urlTokenCache> node(std::shared_ptr<RedisPool> pool) {
    auto c = urlTokenCache::New({&keys_, ctx_.get_executor(), SystemNow, {}});
    c->Start(std::move(pool));
    caches_.push_back(c);
    return c;
  }
  static std::string token() {
    const int64_t now = TimestampUtil::ConvertTimeToUTCTimestamp(SystemNow()).value();
    return korva::testing::ShortToken(korva::testing::UniqueID("s"), now + 120, kKey);
  }
  Error add(urlTokenCache& c, const std::string& tok, bool once = false) {
    return Await(ctx_, c.AddToken("dev1", 1, liveRequest(tok, "dev1", once)));
  }
  Result<std::shared_ptr<const URLRequestParams>> get(urlTokenCache& c, const std::string& tok) {
    return Await(ctx_, c.GetTokenWithTimeout("dev1", tok, 0s));
  }

  SentinelGroup group_;
  config::JWTKeyConfig keys_;
  net::asio::io_context ctx_;
  std::unique_ptr<net::IoThreads> threads_ = std::make_unique<net::IoThreads>(ctx_, 4);
  std::vector<std::shared_ptr<urlTokenCache>> caches_;
};

// Registrations on one node and lookups on another (through Redis) while the master is
// killed: every call answers within its own limit, registrations succeed again within 10 s
// of the kill, and every call made once the nodes follow the new master succeeds. What was
// registered and replicated before plays after, a once-only one is claimed on the new
// master, and what another node writes to the new master plays.
TEST_F(SentinelTest, RegistrationsAndLookupsFollowAFailover) {
  ASSERT_TRUE(group_.Start());
  auto poolA = followed(), poolB = followed();
  auto a = node(poolA);
  auto b = node(poolB);
  const std::string before = token(), onceBefore = token();
  ASSERT_FALSE(add(*a, before));
  ASSERT_FALSE(add(*a, onceBefore, true));
  ASSERT_EQ(RedisCli(group_.Master().Port(), "WAIT 1 1000"), "1");  // the replica has them

  struct Call {
    bool lookup, ok;
    Clock::time_point began;
    Clock::duration took;
    Clock::time_point registered;  // a lookup's: when its token's registration began
  };
  struct Fresh {
    std::string token;
    Clock::time_point registered;
  };
  std::mutex mu;
  std::condition_variable grew;
  std::vector<Call> calls;
  std::vector<Fresh> fresh;  // registered, not yet looked up
  std::atomic<bool> stop{false};
  auto record = [&](Call call, const std::string* registered) {
    std::lock_guard lk(mu);
    calls.push_back(call);
    if (registered != nullptr) fresh.push_back({*registered, call.began});
    grew.notify_all();
  };
  // Named, so that the coroutines' captures outlive them.
  auto registering = [&]() -> net::awaitable<bool> {
    net::asio::steady_timer pace(co_await net::asio::this_coro::executor);
    while (!stop.load()) {
      const std::string t = token();
      const auto began = Clock::now();
      const Error e = co_await a->AddToken("dev1", 1, liveRequest(t, "dev1"));
      record({false, !e, began, Clock::now() - began, {}}, e ? nullptr : &t);
      pace.expires_after(e ? 20ms : 2ms);  // a dead master refuses at once
      co_await pace.async_wait(net::kNoThrow);
    }
    co_return true;
  };
  auto looking = [&]() -> net::awaitable<bool> {
    net::asio::steady_timer pace(co_await net::asio::this_coro::executor);
    while (!stop.load()) {
      Fresh f;
      {
        std::lock_guard lk(mu);
        if (!fresh.empty()) {
          f = std::move(fresh.back());
          fresh.pop_back();
        }
      }
      if (f.token.empty()) {
        pace.expires_after(5ms);
        co_await pace.async_wait(net::kNoThrow);
        continue;
      }
      const auto began = Clock::now();
      auto r = co_await b->GetTokenWithTimeout("dev1", f.token, 0s);
      record({true, r.ok(), began, Clock::now() - began, f.registered}, nullptr);
    }
    co_return true;
  };
  std::vector<std::future<std::optional<bool>>> loops;
  for (int i = 0; i < 4; ++i) {
    loops.push_back(Launch(ctx_, registering()));
    loops.push_back(Launch(ctx_, looking()));
  }
  auto waitCalls = [&](auto pred) {
    std::unique_lock lk(mu);
    return grew.wait_for(lk, 30s, [&] { return pred(calls); });
  };
  auto count = [](const std::vector<Call>& cs, bool lookup, Clock::time_point after) {
    return std::count_if(cs.begin(), cs.end(),
                         [&](const Call& c) { return c.lookup == lookup && c.ok && c.began >= after; });
  };
  ASSERT_TRUE(waitCalls([&](auto& cs) { return count(cs, true, {}) >= 20; }));

  const auto killed = Clock::now();
  group_.Master().Stop();
  const int promoted = group_.Replica().Port();
  for (const auto& pool : {poolA, poolB}) {
    auto st = pool->Options().Master->WaitFor(
        [&](const RedisMaster::Status& s) { return s.Master.Port == promoted; }, 30s);
    ASSERT_EQ(st.Master.Port, promoted);
  }
  const auto switched = Clock::now();
  ASSERT_TRUE(waitCalls(
      [&](auto& cs) { return count(cs, false, switched) >= 50 && count(cs, true, switched) >= 50; }));
  stop.store(true);
  for (auto& l : loops) l.get();

  Clock::time_point recovered = Clock::time_point::max();
  for (const auto& c : calls) {
    EXPECT_LT(c.took, 6s) << "a call answered after its own 5 s limit";
    if (!c.lookup && c.ok && c.began >= killed) recovered = std::min(recovered, c.began + c.took);
    // A lookup of a token registered before the kill may find it lost with the old master.
    if (c.began >= switched && (!c.lookup || c.registered >= switched)) {
      EXPECT_TRUE(c.ok) << (c.lookup ? "lookup" : "registration");
    }
  }
  ASSERT_NE(recovered, Clock::time_point::max());
  const double seconds = std::chrono::duration<double>(recovered - killed).count();
  std::printf("registrations succeed again %.2f s after the master was killed\n", seconds);
  RecordProperty("recovered_seconds", std::to_string(seconds));
  EXPECT_LT(seconds, 10.0);

  auto c = node(followed());
  EXPECT_TRUE(get(*c, before).ok());
  EXPECT_TRUE(get(*c, onceBefore).ok());                                // claimed on the new master
  EXPECT_EQ(get(*a, onceBefore).error().text(), "token already used");  // a's own copy said unused
  const std::string elsewhere = token();
  cachedTokenInfo entry;
  entry.URLParams = std::make_shared<const URLRequestParams>(liveRequest(elsewhere, "dev1"));
  entry.URLExpireTimestamp = TimestampUtil::ConvertTimeToUTCTimestamp(SystemNow()).value() + 120;
  entry.AddTime = "2027-01-04 12:00:00";
  auto writer = RedisPool::New([&] {
    RedisPoolOptions o;
    o.Host = "127.0.0.1";
    o.Port = promoted;
    return o;
  }());
  const std::string key = std::string(kRedisKeyPrefix) + elsewhere, text = ToJSON(entry).dump();
  const std::string_view set[] = {"SET", key, text, "EX", "120"};
  ASSERT_TRUE(writer->Get().value().Do(std::span<const std::string_view>(set)).ok());
  EXPECT_TRUE(get(*a, elsewhere).ok());
}

// With no call made, the subscription alone tells of a switch; when its connection
// drops, the follower subscribes on another sentinel. The master stalls rather than dies, so a connection
// made to it before hangs: neither the pool nor a link uses one after the switch.
TEST_F(SentinelTest, FollowsASwitchOnItsSubscriptionAndLeavesTheOldMaster) {
  ASSERT_TRUE(group_.Start());
  auto pool = followed();
  std::shared_ptr<RedisMaster> master = pool->Options().Master;
  auto st = master->WaitFor([](const RedisMaster::Status& s) { return !s.SubscribedTo.empty(); }, 10s);
  ASSERT_FALSE(st.SubscribedTo.empty());
  const std::string first = st.SubscribedTo;
  for (size_t i = 0; i < 3; ++i) {
    // The connection drops; all three stay for the failover's vote.
    if (group_.Sentinel(i).Address() == first) {
      EXPECT_EQ(RedisCli(group_.Sentinel(i).Port(), "CLIENT KILL TYPE pubsub"), "1");
    }
  }
  st = master->WaitFor(
      [](const RedisMaster::Status& s) { return s.Subscriptions >= 2 && !s.SubscribedTo.empty(); }, 10s);
  ASSERT_EQ(st.Subscriptions, 2U);
  EXPECT_NE(st.SubscribedTo, first);

  auto link = RedisLink::New(net::asio::make_strand(ctx_), pool->Options());
  auto role = [&](auto&& exec) -> std::string {
    auto r = exec();
    if (!r.ok()) return r.error().text();
    return r->elements.empty() ? std::string("?") : r->elements[0].str;
  };
  const std::string_view roleCmd[] = {"ROLE"};
  auto viaPool = [&]() -> Result<RedisReply> {
    auto l = pool->Get();
    if (!l.ok()) return l.error();
    return l->Do(std::span<const std::string_view>(roleCmd));
  };
  auto viaLink = [&]() -> Result<RedisReply> {
    const std::span<const std::string_view> batch[] = {roleCmd};
    auto r = Await(ctx_, link->Exec(batch));
    if (!r.ok()) return r.error();
    return std::move(r.value()[0]);
  };
  ASSERT_EQ(role(viaPool), "master");
  ASSERT_EQ(role(viaLink), "master");
  EXPECT_EQ(pool->IdleCount(), 1U);

  group_.Master().Pause();
  st = master->WaitFor([&](const RedisMaster::Status& s) { return s.Master.Port == group_.Replica().Port(); },
                       30s);
  ASSERT_EQ(st.Master.Port, group_.Replica().Port());
  EXPECT_EQ(role(viaPool), "master");
  EXPECT_EQ(role(viaLink), "master");
  EXPECT_EQ(link->Dials(), 2U);
  group_.Master().Resume();
}

// The subscription's sentinel stalls, so no +switch-master comes. A manual failover
// makes the master a replica, which answers a write with READONLY: that has the sentinels
// asked again, and writes go to the new master.
TEST_F(SentinelTest, AReadOnlyReplyHasTheSentinelsAskedAgain) {
  ASSERT_TRUE(group_.Start());
  RedisSentinelOptions o;
  o.Sentinels = ParseSentinels(group_.Sentinels()).value();
  o.MasterName = kSentinelMaster;
  // What the stalled sentinel costs an ask; also how long the subscription on it waits
  // before that sentinel is given up and the others asked, which would name the new master
  // before the write below could see READONLY.
  o.Master.ReadWriteTimeout = 3000ms;
  o.PingEvery = 600s;                  // the subscription stays on it
  auto found = RedisMaster::Find(o);
  ASSERT_TRUE(found.ok()) << found.error().text();
  std::shared_ptr<RedisMaster> master = std::move(found.value());
  master->Follow();
  const auto st = master->WaitFor([](const RedisMaster::Status& s) { return !s.SubscribedTo.empty(); }, 10s);
  size_t stalled = 0;
  while (stalled < 3 && group_.Sentinel(stalled).Address() != st.SubscribedTo) ++stalled;
  ASSERT_LT(stalled, 3U);
  group_.Sentinel(stalled).Pause();
  ASSERT_EQ(RedisCli(group_.Sentinel((stalled + 1) % 3).Port(), "SENTINEL FAILOVER " + kSentinelMaster),
            "OK");
  // The sentinels make the old master a replica once they see it again, up to 10 s later:
  // done here at once, as they would.
  ASSERT_TRUE(group_.WaitNamed((stalled + 1) % 3, group_.Replica().Port()));
  ASSERT_EQ(
      RedisCli(group_.Master().Port(), "REPLICAOF 127.0.0.1 " + std::to_string(group_.Replica().Port())),
      "OK");

  RedisPoolOptions po = o.Master;
  po.Master = master;
  auto link = RedisLink::New(net::asio::make_strand(ctx_), po);
  auto set = [&]() -> Result<RedisReply> {
    const std::string_view cmd[] = {"SET", "k", "v"};
    const std::span<const std::string_view> batch[] = {cmd};
    auto r = Await(ctx_, link->Exec(batch));
    if (!r.ok()) return r.error();
    return std::move(r.value()[0]);
  };
  auto first = set();
  if (first.ok()) {
    // Only when the subscription gave the stalled sentinel up first (a host so busy that
    // the steps above took longer than its wait): the others named the new master already.
    EXPECT_EQ(master->Now().Master.Port, group_.Replica().Port());
  } else {
    EXPECT_TRUE(IsReadOnlyError(first.error())) << first.error().text();
  }
  ASSERT_TRUE(korva::testing::WaitUntil([&] { return set().ok(); }));
  const auto now = master->Now();
  EXPECT_EQ(now.Master.Port, group_.Replica().Port());
  EXPECT_EQ(now.SubscribedTo, st.SubscribedTo);  // still on the stalled one: it told nothing
  EXPECT_EQ(RedisCli(group_.Replica().Port(), "GET k"), "v");
  group_.Sentinel(stalled).Resume();
}

}  // namespace
}  // namespace korva::playurl
