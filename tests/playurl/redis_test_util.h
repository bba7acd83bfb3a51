// Real redis-servers for the tests: the shared one scripts/test starts
// (KORVA_TEST_REDIS_PORT), private ones a test may stop and restart, and redis-cli as
// an independent reader of what we wrote.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "../common/free_port.h"
#include "net/async.h"
#include "playurl/play_request.h"
#include "playurl/short_token.h"

namespace korva::testing {

inline constexpr const char* kNoRedis =
    "KORVA_TEST_REDIS_PORT is not set: the Redis tests need a redis-server (scripts/test starts one)";

inline std::optional<int> SharedRedisPort() {
  const char* p = std::getenv("KORVA_TEST_REDIS_PORT");
  if (p == nullptr || *p == '\0') return std::nullopt;
  return std::atoi(p);
}

// The private redis-servers' ports: the tests' one FreePort (outside the ephemeral range,
// claimed for the process).
inline int FreeLoopbackPort() {
  return test_support::FreePort();
}

// redis-cli's raw answer to one command, without the final newline.
inline std::string RedisCli(int port, const std::string& args) {
  const std::string cmd = "redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " --raw " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A redis-server of the test's own, on a fixed loopback port so it can be restarted.
// `head` goes before the options: a sentinel's configuration file and --sentinel.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::string extraArgs = "", std::string head = "")
      : port_(FreeLoopbackPort()), extra_(std::move(extraArgs)), head_(std::move(head)) {}
  ~PrivateRedis() { Stop(); }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetHead(std::string head) { head_ = std::move(head); }

  bool Start() {
    const std::string cmd = "exec redis-server " + head_ + " --port " + std::to_string(port_) +
                            " --bind 127.0.0.1 --save '' --appendonly no --loglevel warning " + extra_ +
                            " >/dev/null";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      const std::string answer = RedisCli(port_, "ping");
      if (answer.find("PONG") != std::string::npos || answer.find("NOAUTH") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // SIGSTOP: the server keeps its connections and accepts new ones, and answers nothing.
  void Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  std::string extra_;
  std::string head_;
  pid_t pid_ = -1;
};

// Runs an awaitable to completion on `ctx` (run by other threads) and returns its value.
template <class T>
T Await(net::asio::io_context& ctx, net::awaitable<T> op) {
  auto fut = net::asio::co_spawn(
      ctx,
      [op = std::move(op)]() mutable -> net::awaitable<std::optional<T>> {
        co_return co_await std::move(op);
      },
      net::asio::use_future);
  return std::move(*fut.get());
}

// A unique text per call, so runs sharing one Redis never meet.
inline std::string UniqueID(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lk(mu);
  return prefix + std::to_string(getpid()) + "x" + std::to_string(rng() % 1000000000000ULL);
}

// A short token of `uuid` valid until `expire`, signed with `key` (signature cut to `sigLen`).
inline std::string ShortToken(const std::string& uuid, int64_t expire, const std::string& key,
                              size_t sigLen = 64) {
  const std::string data = uuid + "_" + std::to_string(expire) + "_";
  return data + playurl::GenSignatureStr(data, key).substr(0, sigLen);
}

// A live play request registered under `token`.
inline playurl::URLRequestParams liveRequest(const std::string& token, const std::string& device,
                                             bool once = false, int64_t ttl = 60) {
  playurl::URLRequestParams p;
  p.PlayMode = "live";
  playurl::LiveURLRequestParams r;
  r.DeviceID = device;
  r.ChannelID = 1;
  r.InnerAddr = "10.0.0.9:9000";
  r.URLExpireSeconds = ttl;
  r.URLOnce = once;
  r.URLToken = token;
  r.StreamType = 1;
  p.LiveParams = r;
  return p;
}

}  // namespace korva::testing

namespace korva::testing {

// Starts an awaitable on `ctx` and hands back its future.
template <class T>
std::future<std::optional<T>> Launch(net::asio::io_context& ctx, net::awaitable<T> op) {
  return net::asio::co_spawn(
      ctx,
      [op = std::move(op)]() mutable -> net::awaitable<std::optional<T>> {
        co_return co_await std::move(op);
      },
      net::asio::use_future);
}

}  // namespace korva::testing
