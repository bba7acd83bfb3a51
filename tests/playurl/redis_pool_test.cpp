#include "playurl/redis_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "redis_test_util.h"

namespace korva::playurl {
namespace {

using korva::testing::PrivateRedis;
using korva::testing::RedisCli;

RedisPoolOptions optionsFor(int port) {
  RedisPoolOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  return o;
}

int64_t clientID(RedisPool::Lease& l) {
  auto r = l.Do("CLIENT", "ID");
  return r.ok() ? r->integer : -1;
}

class RedisPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = korva::testing::SharedRedisPort();
    if (!port) GTEST_SKIP() << korva::testing::kNoRedis;
    port_ = *port;
  }
  int port_ = 0;
};

TEST_F(RedisPoolTest, ReusesAndKeepsAtMostTenIdle) {
  auto pool = RedisPool::New(optionsFor(port_));
  int64_t first;
  {
    auto l = pool->Get();
    ASSERT_TRUE(l.ok()) << l.error().text();
    first = clientID(l.value());
  }
  EXPECT_EQ(pool->IdleCount(), 1U);
  {
    auto l = pool->Get();
    EXPECT_EQ(clientID(l.value()), first);  // the idle one, not a new dial
  }
  std::vector<RedisPool::Lease> many;
  for (int i = 0; i < 15; ++i) many.push_back(std::move(pool->Get().value()));  // no limit in use
  EXPECT_EQ(pool->IdleCount(), 0U);
  many.clear();
  EXPECT_EQ(pool->IdleCount(), 10U);
}

TEST_F(RedisPoolTest, ErrorRepliesKeepTheConnection) {
  auto pool = RedisPool::New(optionsFor(port_));
  {
    auto l = pool->Get().value();
    auto r = l.Do("SET", korva::testing::UniqueID("k"), "v", "EX", "0");
    EXPECT_EQ(r.error().text(), "ERR invalid expire time in 'set' command");
    EXPECT_TRUE(l.Do("PING").ok());
  }
  EXPECT_EQ(pool->IdleCount(), 1U);
}

TEST_F(RedisPoolTest, PipelineAnswersEachCommandInOrderInOneRoundTrip) {
  auto pool = RedisPool::New(optionsFor(port_));
  auto l = pool->Get().value();
  const std::string key = korva::testing::UniqueID("k");
  const std::string_view select[] = {"SELECT", "0"}, set[] = {"SET", key, "v", "EX", "0"},
                         set2[] = {"SET", key, "v2", "EX", "30"}, get[] = {"GET", key};
  const std::span<const std::string_view> batch[] = {select, set, set2, get};
  auto r = l.Pipeline(batch);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 4U);
  EXPECT_EQ((*r)[0]->str, "OK");
  EXPECT_EQ((*r)[1].error().text(),
            "ERR invalid expire time in 'set' command");  // one refusal, the rest go on
  EXPECT_EQ((*r)[2]->str, "OK");
  EXPECT_EQ((*r)[3]->str, "v2");
  // A refused command leaves the connection usable.
  EXPECT_TRUE(l.Do("PING").ok());
}

// A connection killed while idle is replaced before use: the server's close is seen
// without a round trip, and after the borrow check's idle time a PING would catch it too.
TEST_F(RedisPoolTest, CheckOnBorrow) {
  for (const bool check : {true, false}) {
    auto o = optionsFor(port_);
    if (check) o.TestOnBorrowAfter = std::chrono::seconds(0);
    auto pool = RedisPool::New(o);
    int64_t id;
    {
      auto l = pool->Get().value();
      id = clientID(l);
    }
    EXPECT_EQ(RedisCli(port_, "CLIENT KILL ID " + std::to_string(id)), "1");
    auto l = pool->Get();
    ASSERT_TRUE(l.ok());
    const int64_t now = clientID(l.value());
    EXPECT_NE(now, -1) << check;
    EXPECT_NE(now, id) << check;
  }
}

// The server killed and started again on its port: the connections idle in the pool are
// dead. Whether or not a call came during the outage, the first call after it succeeds.
TEST_F(RedisPoolTest, NoDeadConnectionAfterARestart) {
  for (const bool callDuringOutage : {true, false}) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.Start());
    auto pool = RedisPool::New(optionsFor(redis.Port()));
    {
      std::vector<RedisPool::Lease> three;
      for (int i = 0; i < 3; ++i) three.push_back(std::move(pool->Get().value()));
    }
    ASSERT_EQ(pool->IdleCount(), 3U);
    redis.Stop();
    if (callDuringOutage) {
      auto l = pool->Get();
      EXPECT_FALSE(l.ok()) << callDuringOutage;  // refused at the dial, not a dead connection handed out
      EXPECT_EQ(pool->IdleCount(), 0U);
    }
    ASSERT_TRUE(redis.Start());
    auto l = pool->Get();
    ASSERT_TRUE(l.ok()) << l.error().text();
    auto pong = l->Do("PING");
    ASSERT_TRUE(pong.ok()) << callDuringOutage << " " << pong.error().text();
    EXPECT_EQ(pong->str, "PONG");
  }
}

TEST_F(RedisPoolTest, IdleConnectionsCloseAfterIdleTimeout) {
  auto o = optionsFor(port_);
  o.IdleTimeout = std::chrono::seconds(1);
  auto pool = RedisPool::New(o);
  int64_t id;
  {
    auto l = pool->Get().value();
    id = clientID(l);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto l = pool->Get().value();
  EXPECT_NE(clientID(l), id);
}

// A stalled server: the read time-out fails the command and the connection is dropped,
// so a late reply can never be read as the answer to the next command.
TEST_F(RedisPoolTest, ReadTimeoutDropsTheConnection) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  auto o = optionsFor(redis.Port());
  o.ReadWriteTimeout = std::chrono::milliseconds(300);
  auto pool = RedisPool::New(o);
  {
    auto l = pool->Get().value();
    ASSERT_TRUE(l.Do("PING").ok());
    RedisCli(redis.Port(), "CLIENT PAUSE 1500 ALL");
    EXPECT_FALSE(l.Do("GET", "x").ok());  // the time-out, not the pause's end (which answers)
  }
  EXPECT_EQ(pool->IdleCount(), 0U);
}

TEST_F(RedisPoolTest, Auth) {
  PrivateRedis redis("--requirepass pw1 --user alice on '>pw2' '~*' '&*' '+@all'");
  ASSERT_TRUE(redis.Start());
  struct Case {
    std::string user, password, whoami, err;
  };
  const Case cases[] = {
      {"", "pw1", "default", ""},
      {"alice", "pw2", "alice", ""},
      {"alice", "pw1", "", "WRONGPASS invalid username-password pair or user is disabled."},
      {"", "bad", "", "WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const auto& c : cases) {
    auto o = optionsFor(redis.Port());
    o.UserName = c.user;
    o.Password = c.password;
    auto pool = RedisPool::New(o);
    auto l = pool->Get();
    if (!c.err.empty()) {
      EXPECT_EQ(l.error().text(), c.err);
      EXPECT_EQ(pool->IdleCount(), 0U);
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ(l->Do("ACL", "WHOAMI").value().str, c.whoami);
  }
  // Without a password no AUTH is sent: the dial succeeds, the commands are refused.
  auto pool = RedisPool::New(optionsFor(redis.Port()));
  auto l = pool->Get();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Do("SELECT", "0").error().text().substr(0, 6), "NOAUTH");
}

TEST_F(RedisPoolTest, ConnectRedis) {
  auto pool = ConnectRedis("127.0.0.1", port_, "", "");
  EXPECT_EQ(pool->IdleCount(), 1U);  // the checked connection stays idle
  const int closed = korva::testing::FreeLoopbackPort();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ConnectRedis("127.0.0.1", closed, "", ""), ::testing::ExitedWithCode(1),
              "ping redis failed, error: redis 127\\.0\\.0\\.1:[0-9]+: Connection refused");
}

}  // namespace
}  // namespace korva::playurl
