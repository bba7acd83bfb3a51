// Replies no Redis server sends to korva's commands, from a server of a few lines on a
// loopback port: the link and the pool refuse what is beyond the reader's bounds without
// reserving it, name the refusal, and work again at the next call.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/async.h"
#include "playurl/redis_link.h"
#include "playurl/redis_pool.h"

namespace korva::playurl {
namespace {

// Answers the first command it reads with `first`, and every command after that, on any
// connection, with +PONG. One connection at a time.
class ScriptedRedis {
 public:
  explicit ScriptedRedis(std::string first) : first_(std::move(first)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedis() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Whole commands (arrays of bulk strings) at the front of `in`, taken off it.
  static size_t takeCommands(std::string& in) {
    size_t n = 0;
    for (;;) {
      size_t at = 0;
      auto number = [&](char kind, long& v) {
        const size_t eol = in.find("\r\n", at);
        if (at >= in.size() || in[at] != kind || eol == std::string::npos) return false;
        v = std::stol(in.substr(at + 1, eol - at - 1));
        at = eol + 2;
        return true;
      };
      long args = 0;
      if (!number('*', args)) return n;
      for (long i = 0; i < args; ++i) {
        long len = 0;
        if (!number('$', len) || in.size() < at + static_cast<size_t>(len) + 2) return n;
        at += static_cast<size_t>(len) + 2;
      }
      in.erase(0, at);
      ++n;
    }
  }
  void serve() {
    while (readable(listen_)) {
      const int c = accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      connections_.fetch_add(1);
      std::string in;
      char buf[65536];
      while (readable(c)) {
        const ssize_t got = read(c, buf, sizeof buf);
        if (got <= 0) break;
        in.append(buf, static_cast<size_t>(got));
        std::string out;
        for (size_t k = takeCommands(in); k > 0; --k) out += std::exchange(first_, "+PONG\r\n");
        for (size_t sent = 0; sent < out.size();) {
          const ssize_t w = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<size_t>(w);
        }
      }
      close(c);
    }
  }

  std::string first_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The process's peak of virtual memory, in KiB.
long vmPeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

RedisPoolOptions optionsFor(int port) {
  RedisPoolOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.ReadWriteTimeout = std::chrono::milliseconds(2000);
  return o;
}

struct Case {
  const char* name;
  std::string reply;
  bool closes;  // the call fails and the connection goes; otherwise the command's own error
  const char* linkError;
  const char* poolError;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"an array announced at 2^31 - 1 elements", "*2147483647\r\n", true,
       "redis: reply refused, an array of 2147483647 elements",
       "redis: reply refused, an array of 2147483647 elements"},
      {"one element over the bound, nested", "*1\r\n*1025\r\n", true,
       "redis: reply refused, an array of 1025 elements", "redis: reply refused, an array of 1025 elements"},
      // The link sees the bytes pile up before the string is whole; the pool's hiredis
      // context reads it whole and the string is refused then.
      {"a string over the bound", "$9437184\r\n" + std::string(9437184, 'x') + "\r\n", true,
       "redis: reply refused, more than 8388608 bytes", "redis: reply refused, a string of 9437184 bytes"},
      {"an empty error", "-\r\n", false, "redis: empty error reply", "redis: empty error reply"},
  };
  return c;
}

TEST(RedisReplyBoundsTest, TheLinkRefusesWithoutReservingAndRecovers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server(c.reply);
    // The link's context on a thread of its own, as the API's are.
    net::asio::io_context ctx{1};
    auto link = RedisLink::New(ctx.get_executor(), optionsFor(server.Port()));
    net::IoThreads thread(ctx, 1);
    auto call = [&](std::vector<std::string_view> args) {
      auto op = [&]() -> net::awaitable<std::optional<Result<RedisLink::Replies>>> {
        const std::span<const std::string_view> batch[] = {args};
        co_return std::optional(co_await link->Exec(batch));
      };
      return std::move(*net::asio::co_spawn(ctx, op, net::asio::use_future).get());
    };
    const long before = vmPeakKiB();
    auto r = call({"GET", "korva:url_token:u1"});
    EXPECT_LT(vmPeakKiB() - before, 1L << 20) << "KiB reserved for one reply";
    if (c.closes) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.linkError);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_FALSE(r.value()[0].ok());
      EXPECT_EQ(r.value()[0].error().text(), c.linkError);
    }
    auto next = call({"PING"});
    ASSERT_TRUE(next.ok()) << next.error().text();
    ASSERT_TRUE(next.value()[0].ok()) << next.value()[0].error().text();
    EXPECT_EQ(next.value()[0]->str, "PONG");
    EXPECT_EQ(server.Connections(), c.closes ? 2 : 1);
  }
}

TEST(RedisReplyBoundsTest, ThePoolRefusesWithoutReservingAndRecovers) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ScriptedRedis server(c.reply);
    auto pool = RedisPool::New(optionsFor(server.Port()));
    const long before = vmPeakKiB();
    {
      auto lease = pool->Get();
      ASSERT_TRUE(lease.ok()) << lease.error().text();
      auto r = lease->Do("GET", "korva:url_token:u1");
      EXPECT_LT(vmPeakKiB() - before, 1L << 20) << "KiB reserved for one reply";
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.poolError);
    }
    EXPECT_EQ(pool->IdleCount(), c.closes ? 0U : 1U);
    auto lease = pool->Get();
    ASSERT_TRUE(lease.ok()) << lease.error().text();
    auto next = lease->Do("PING");
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->str, "PONG");
    EXPECT_EQ(server.Connections(), c.closes ? 2 : 1);
  }
}

}  // namespace
}  // namespace korva::playurl
