// One non-blocking Redis connection, driven from one executor: a single-threaded
// io_context (the API's threads, each with its link) or a strand. Its state is touched only
// there, so nothing is locked; a call from elsewhere hops onto it and back. Commands of
// concurrent callers are pipelined on the one connection: each call adds its commands to
// what goes out, the socket takes them at once when it can, and the replies are handed
// back in the order they were asked for, so no call waits for another thread.
//
// Every call answers within the read time-out counted from the call itself, however many
// are under way and whether the link was dialling or authenticating meanwhile.
//
// The connection is dialled at the first call and again at the first call after it broke
// (an I/O error, the server closing it, a reply later than the read time-out: everything
// under way then fails with that error). An idle connection the server has closed, or one
// idle for longer than the borrow check's time (a server may have vanished without a
// word), is replaced before it is used, as the blocking pool does at borrow. With the
// sentinels followed (the options' Master), the link dials the master they name, and
// moves to a new one at the first call after the switch.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "playurl/redis_pool.h"
#include "playurl/redis_reply_reader.h"

namespace korva::playurl {

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  using Executor = net::asio::any_io_executor;
  using Replies = std::vector<Result<RedisReply>>;

  // Host, port, user, password and the time-outs of `options`; the pool's idle limits do
  // not apply (one connection, kept). `ex` is a single-threaded context's executor or a
  // strand: anything with running_in_this_thread().
  template <class Ex>
  static std::shared_ptr<RedisLink> New(Ex ex, RedisPoolOptions options) {
    return std::shared_ptr<RedisLink>(new RedisLink(
        Executor(ex), [ex] { return ex.running_in_this_thread(); }, std::move(options)));
  }
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Sends the commands together and returns each one's reply or Redis error, in order.
  // A failed dial, an I/O error or a time-out fails the whole call. From any thread; the
  // caller resumes on its own executor.
  net::awaitable<Result<Replies>> Exec(std::span<const std::span<const std::string_view>> commands);

  // Dials done so far (tests: a reconnect shows here).
  uint64_t Dials() const { return dials_; }

 private:
  enum class State : uint8_t { kClosed, kConnecting, kOpen };
  struct Waiting {
    Result<Replies>* out;        // the caller's; null for the link's own AUTH
    net::detail::Waiter waiter;  // the caller, resumed once `out` is set
    std::chrono::steady_clock::time_point since;
  };
  using Pending = RedisCallQueue<Waiting>::Call;

  RedisLink(Executor ex, std::function<bool()> onOwnThread, RedisPoolOptions options);
  net::awaitable<Result<Replies>> execHere(std::span<const std::span<const std::string_view>> commands);
  void queue(std::span<const std::span<const std::string_view>> commands, Result<Replies>* out,
             net::detail::Waiter waiter);
  void flush();
  // Closes the connection and fails what is under way with `err`; a real error (not the
  // replacement of an idle connection) has the sentinels asked again when they are followed.
  void fail(const Error& err, bool suspect = true);
  void deliver(Pending& p);
  void watch(uint64_t gen);
  net::awaitable<void> connect(uint64_t gen);
  net::awaitable<void> readLoop(uint64_t gen);

  Executor ex_;
  std::function<bool()> onOwnThread_;
  RedisPoolOptions opt_;
  State state_ = State::kClosed;
  uint64_t gen_ = 0;  // bumped at every close: tasks of an older connection stop
  uint64_t dials_ = 0;
  uint64_t dialledGen_ = 0;  // the master's generation at the last dial
  net::asio::ip::tcp::socket sock_;
  net::asio::steady_timer watchdog_;
  std::optional<RedisReplyReader> reader_;
  std::string out_;       // commands not yet written
  bool writing_ = false;  // an asynchronous write of the rest is under way
  RedisCallQueue<Waiting> pending_;
  std::chrono::steady_clock::time_point lastUsed_{};
};

}  // namespace korva::playurl
