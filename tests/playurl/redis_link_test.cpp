#include "playurl/redis_link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "redis_test_util.h"

namespace korva::playurl {
namespace {

using korva::testing::PrivateRedis;
using korva::testing::RedisCli;
using Replies = RedisLink::Replies;
using Commands = std::vector<std::vector<std::string>>;

RedisPoolOptions optionsFor(int port) {
  RedisPoolOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  return o;
}

// A link on a context of its own, run by one thread as the API's are; calls are started
// from the test thread and awaited there.
class Link {
 public:
  explicit Link(RedisPoolOptions o) : link_(RedisLink::New(ctx_.get_executor(), std::move(o))) {}

  std::future<std::optional<Result<Replies>>> Start(Commands cmds) {
    auto op = [link = link_, cmds = std::move(cmds)]() -> net::awaitable<std::optional<Result<Replies>>> {
      std::vector<std::vector<std::string_view>> args;
      for (const auto& c : cmds) args.emplace_back(c.begin(), c.end());
      std::vector<std::span<const std::string_view>> spans(args.begin(), args.end());
      auto r = co_await link->Exec(spans);
      co_return std::optional(std::move(r));
    };
    return net::asio::co_spawn(ctx_, std::move(op), net::asio::use_future);
  }
  Result<Replies> Exec(Commands cmds) { return std::move(*Start(std::move(cmds)).get()); }
  // The reply of one command, or the error of the call or of the command.
  Result<RedisReply> Do(std::vector<std::string> cmd) {
    auto r = Exec({std::move(cmd)});
    if (!r.ok()) return r.error();
    return std::move(r.value().front());
  }
  uint64_t Dials() {
    return net::asio::co_spawn(
               ctx_, [link = link_]() -> net::awaitable<uint64_t> { co_return link->Dials(); },
               net::asio::use_future)
        .get();
  }

 private:
  net::asio::io_context ctx_{1};
  std::shared_ptr<RedisLink> link_;
  net::IoThreads thread_{ctx_, 1};
};

class RedisLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = korva::testing::SharedRedisPort();
    if (!port) GTEST_SKIP() << korva::testing::kNoRedis;
    port_ = *port;
  }
  int port_ = 0;
};

// Many callers at once on one connection, each with commands of its own: every caller
// gets its own replies in its order, a Redis error only where its command was refused.
// Values up to 1 MiB make writes and replies cross many socket reads and writes.
TEST_F(RedisLinkTest, ConcurrentCallsOnOneConnectionGetTheirOwnReplies) {
  Link link(optionsFor(port_));
  const std::string prefix = korva::testing::UniqueID("link");
  constexpr int kCallers = 64;
  std::vector<std::future<std::optional<Result<Replies>>>> calls;
  std::vector<std::string> values;
  for (int i = 0; i < kCallers; ++i) {
    const std::string key = prefix + ":" + std::to_string(i);
    values.push_back(std::string(static_cast<size_t>(i % 8 == 0 ? 1 << 20 : i * 37 + 1), 'a' + i % 26));
    calls.push_back(link.Start({{"SET", key, values.back(), "EX", "30"}, {"GET", key}, {"INCR", key}}));
  }
  for (int i = 0; i < kCallers; ++i) {
    auto r = std::move(*calls[static_cast<size_t>(i)].get());
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 3U);
    EXPECT_EQ((*r)[0].value().str, "OK");
    EXPECT_EQ((*r)[1].value().str, values[static_cast<size_t>(i)]) << i;
    EXPECT_EQ((*r)[2].error().text(), "ERR value is not an integer or out of range");
  }
  EXPECT_EQ(link.Dials(), 1U);
}

// A connection the server closed, or a server that went away and came back: the next call
// after the restart works at once on a new connection; while it is down, calls fail.
TEST_F(RedisLinkTest, RedialsAfterTheServerClosedTheConnectionOrRestarted) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  Link link(optionsFor(redis.Port()));
  ASSERT_TRUE(link.Do({"PING"}).ok());
  EXPECT_EQ(RedisCli(redis.Port(), "CLIENT KILL TYPE normal"), "1");
  EXPECT_EQ(link.Do({"PING"}).value().str, "PONG");
  EXPECT_EQ(link.Dials(), 2U);

  redis.Stop();
  EXPECT_EQ(link.Do({"PING"}).error().text(), "Connection refused");
  ASSERT_TRUE(redis.Start());
  EXPECT_EQ(link.Do({"PING"}).value().str, "PONG");
}

// Replies later than the read time-out fail every call under way and close the
// connection, so their late replies are never taken for the next call's.
TEST_F(RedisLinkTest, ReadTimeOutFailsTheCallsUnderWayAndTheNextCallRedials) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  auto o = optionsFor(redis.Port());
  o.ReadWriteTimeout = std::chrono::milliseconds(300);
  Link link(o);
  ASSERT_TRUE(link.Do({"SET", "k", "v"}).ok());
  RedisCli(redis.Port(), "CLIENT PAUSE 1500 ALL");
  auto a = link.Start({{"GET", "k"}});
  auto b = link.Start({{"GET", "k"}, {"GET", "k"}});
  EXPECT_EQ(a.get()->error().text(), "redis: read time-out");
  EXPECT_EQ(b.get()->error().text(), "redis: read time-out");
  // Each call on a new connection, failing the same way until the pause is over; then
  // answered with its own reply, never a late one of the GETs.
  Result<RedisReply> echo = Error("not sent");
  for (int i = 0; i < 20 && !echo.ok(); ++i) echo = link.Do({"ECHO", "mine"});
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  EXPECT_EQ(echo->str, "mine");
  EXPECT_GE(link.Dials(), 2U);
}

// AUTH goes ahead of the calls that were queued while dialling.
TEST_F(RedisLinkTest, AuthenticatesBeforeTheFirstCall) {
  PrivateRedis redis("--requirepass pw1 --user alice on '>pw2' '~*' '&*' '+@all'");
  ASSERT_TRUE(redis.Start());
  struct Case {
    std::string user, password, whoami, err;
  };
  const Case cases[] = {
      {"", "pw1", "default", ""},
      {"alice", "pw2", "alice", ""},
      {"alice", "pw1", "", "WRONGPASS invalid username-password pair or user is disabled."},
      {"", "", "", "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) {
    auto o = optionsFor(redis.Port());
    o.UserName = c.user;
    o.Password = c.password;
    Link link(o);
    auto r = link.Do({"ACL", "WHOAMI"});
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().text(), c.err) << c.user;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->str, c.whoami);
  }
}

}  // namespace
}  // namespace korva::playurl
