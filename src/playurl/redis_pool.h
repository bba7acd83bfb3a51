// A pool of synchronous hiredis connections. Every call here blocks: run it on the
// blocking pool or at start-up, never on an io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "logging/error.h"

struct redisContext;

namespace korva::playurl {

class RedisMaster;

struct RedisReply {
  enum class Kind : uint8_t { kNil, kStatus, kString, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;                   // status or string
  int64_t integer = 0;               // an array's: its length
  std::vector<RedisReply> elements;  // an array's, in order (an error among them as kNil)
};

struct RedisPoolOptions {
  std::string Host;
  int64_t Port = 0;
  std::string UserName;
  crypto::Secret Password;
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds ReadWriteTimeout{5000};
  std::chrono::seconds KeepAlive{300};
  size_t MaxIdle = 10;
  std::chrono::seconds IdleTimeout{300};
  std::chrono::seconds TestOnBorrowAfter{60};  // idle longer than this: PING before use
  // When set, the address to dial is the master the sentinels name (Host and Port are not
  // used): a connection made before the master changed is not used again, and a
  // connection error or a READONLY reply has the sentinels asked again.
  std::shared_ptr<RedisMaster> Master;
};

// One connection; owned by the pool or by a lease.
class RedisConn {
 public:
  explicit RedisConn(redisContext* ctx) : ctx_(ctx) {}
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Sends one command (binary-safe arguments) and reads its reply. A Redis error reply
  // is returned as an error with Redis's text and leaves the connection usable; an I/O
  // error or time-out breaks it for good (a late reply could be read as the next answer).
  Result<RedisReply> Do(std::span<const std::string_view> args);
  // Sends the commands in one write and reads their replies in order: one round trip for
  // all. Each entry of the result is that command's reply or its Redis error; an I/O
  // error or time-out breaks the connection and fails the whole call.
  Result<std::vector<Result<RedisReply>>> Pipeline(
      std::span<const std::span<const std::string_view>> commands);
  bool Broken() const { return broken_; }

  // A subscribed connection, whose messages come unasked, is read in pieces: `Send` writes
  // a command without reading its reply, `Read` takes in what the socket holds once it is
  // readable (waiting at most the read time-out), `Buffered` gives the next reply already
  // read, if any, without waiting.
  Error Send(std::span<const std::string_view> args);
  Error Read();
  Result<std::optional<RedisReply>> Buffered();
  int Fd() const;

 private:
  friend class RedisPool;
  Result<RedisReply> take(void* reply);
  redisContext* ctx_;
  bool broken_ = false;
  bool readOnly_ = false;    // answered READONLY: a replica, not the master
  uint64_t generation_ = 0;  // the master's when it was dialled
  std::chrono::steady_clock::time_point lastUsed_{};
};

// A connection to host:port with the user, password and time-outs of `options` (AUTH when
// the password is set); its address and idle limits are not used.
Result<std::unique_ptr<RedisConn>> DialRedis(const RedisPoolOptions& options, const std::string& host,
                                             int64_t port);

class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  // A borrowed connection; goes back to the pool when the lease ends, or is closed when
  // it broke.
  class Lease {
   public:
    Lease(std::shared_ptr<RedisPool> pool, std::unique_ptr<RedisConn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    Result<RedisReply> Do(std::span<const std::string_view> args) { return conn_->Do(args); }
    Result<std::vector<Result<RedisReply>>> Pipeline(
        std::span<const std::span<const std::string_view>> commands) {
      return conn_->Pipeline(commands);
    }
    template <class... S>
    Result<RedisReply> Do(const S&... args) {
      const std::string_view list[] = {std::string_view(args)...};
      return conn_->Do(list);
    }

   private:
    std::shared_ptr<RedisPool> pool_;
    std::unique_ptr<RedisConn> conn_;
  };

  static std::shared_ptr<RedisPool> New(RedisPoolOptions options);

  // An idle connection (PINGed first when it has idled too long) or a new one. Idle ones
  // the server has closed meanwhile (a restart) are dropped here, so the first command
  // after an outage does not fail on them. No limit on connections in use; a caller
  // never waits for a free one.
  Result<Lease> Get();

  size_t IdleCount();
  const RedisPoolOptions& Options() const { return opt_; }

 private:
  explicit RedisPool(RedisPoolOptions options) : opt_(std::move(options)) {}
  Result<std::unique_ptr<RedisConn>> dial();
  void put(std::unique_ptr<RedisConn> conn);
  bool stale(const RedisConn& conn) const;

  RedisPoolOptions opt_;
  std::mutex mu_;                                // over idle_ only; never held during I/O
  std::deque<std::unique_ptr<RedisConn>> idle_;  // most recently used first
};

// For the non-blocking connection as well:
// The reply hiredis read (a redisReply*), as a value; frees it.
Result<RedisReply> TakeRedisReply(void* reply);
// An idle connection the server has closed (its FIN or reset is waiting: a restarted or
// killed server), or that holds bytes nobody asked for (a late reply): never reused. One
// non-blocking peek, no round trip; a server that vanished without a word is left to the
// borrow check and the read time-out.
bool RedisClosedWhileIdle(int fd);
// The keep-alive period on the socket (hiredis 0.14 only knows a fixed 15 s).
void SetRedisKeepAlive(int fd, std::chrono::seconds period);
// A refusal of a replica to write: the master is elsewhere now.
bool IsReadOnlyError(const Error& e);

// Creates the pool and takes one connection at once; when that fails, writes
// "ping redis failed, error: " and the error (with the address) with the plain logger and ends the
// process with status 1. The connection stays idle in the pool.
std::shared_ptr<RedisPool> ConnectRedis(const std::string& host, int64_t port, const std::string& userName,
                                        const crypto::Secret& password);

}  // namespace korva::playurl
