/*
 * Dials, lends and takes back blocking hiredis connections and runs commands on them, turning
 * hiredis replies into values that own their data. A borrower's lease holds a connection from the
 * idle deque or a fresh dial, and its destructor passes the connection to `put`, which keeps or
 * closes it. Once the broken flag is set the connection answers nothing but errors; that flag, the
 * read-only flag and the master's generation decide whether it is used again. The mutex guards the
 * idle deque alone, so dialling, PING and closing happen outside it.
 */
#include "playurl/redis_pool.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "logging/format.h"
#include "logging/plain.h"
#include "metrics/metrics.h"
#include "playurl/redis_reply_reader.h"
#include "playurl/redis_sentinel.h"

namespace korva::playurl {

namespace {

// Splits into whole seconds and the rest in microseconds, which keeps tv_usec below 1000000: 1500
// ms gives tv_sec 1 and tv_usec 500000.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

Error contextError(const redisContext* c, const char* fallback) {
  if (c != nullptr) {
    // A refusal recognised from the error code comes before hiredis's own text; the fallback
    // serves a null context or one that left no text.
    if (auto refused = RedisReplyRefusal(c->err)) return *refused;
  }
  if (c != nullptr && c->err != 0 && c->errstr[0] != '\0') return Error(c->errstr);
  return Error(fallback);
}

// hiredis 0.14 only knows a fixed 15 s keep-alive: set the period on the socket.
void setKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  // One period serves both as the idle time before the first probe and as the gap between probes:
  // with 300 s, the first goes out after 300 quiet seconds and unanswered ones repeat every 300.
  auto secs = static_cast<int>(period.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

bool RedisClosedWhileIdle(int fd) {
  char byte;
  // 0 is the server's FIN and 1 a byte nobody asked for; both rule out reuse. On -1, EAGAIN means
  // open and quiet, and EINTR says nothing about the socket, so neither counts as closed, while a
  // reset does.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void SetRedisKeepAlive(int fd, std::chrono::seconds period) {
  setKeepAlive(fd, period);
}

bool IsReadOnlyError(const Error& e) {
  return e.text().starts_with("READONLY");
}

RedisConn::~RedisConn() {
  if (ctx_ != nullptr) redisFree(ctx_);
}

namespace {

// An error reply as text in `err`; inside an array it stays a nil element.
RedisReply convertReply(const redisReply* r, Error& err) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::kNil;
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      // Assigned by length, since a reply may hold NUL bytes.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY: {
      out.kind = RedisReply::Kind::kArray;
      out.integer = static_cast<int64_t>(r->elements);
      out.elements.reserve(r->elements);
      // Element errors land here and are dropped, so one of them does not fail the whole array.
      // Its slot stays, which keeps later indexes in place: 1, error, 3 becomes three elements
      // with a nil in the middle.
      Error ignored;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convertReply(r->element[i], ignored));
      break;
    }
    case REDIS_REPLY_ERROR:
      // "-\r\n" is an error too; an empty text would read as success.
      err = r->len == 0 ? Error("redis: empty error reply") : Error(std::string(r->str, r->len));
      break;
    default:
      err = Error("redis: unexpected reply");
      break;
  }
  return out;
}

}  // namespace

// `reply` must not be null, as the conversion reads its type at once; callers check first.
// Everything is copied out before the free, so the result does not point into hiredis memory.
Result<RedisReply> TakeRedisReply(void* reply) {
  auto* r = static_cast<redisReply*>(reply);
  Error err;
  RedisReply out = convertReply(r, err);
  freeReplyObject(r);
  if (err) return err;
  return out;
}

namespace {

// Pointer and length arrays in the form hiredis wants. They borrow the caller's bytes, which must
// live until the hiredis call returns; hiredis copies them into its output buffer, so the list can
// go after that.
struct ArgList {
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  explicit ArgList(std::span<const std::string_view> args) {
    argv.reserve(args.size());
    argvlen.reserve(args.size());
    for (const auto a : args) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
  }
};

}  // namespace

Result<RedisReply> RedisConn::Do(std::span<const std::string_view> args) {
  if (broken_) return Error("redis: connection closed");
  if (args.size() > static_cast<size_t>(INT_MAX)) return Error("redis: too many arguments");
  ArgList list(args);
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(ctx_, static_cast<int>(args.size()), list.argv.data(), list.argvlen.data()));
  lastUsed_ = std::chrono::steady_clock::now();
  metrics::CountRedisRoundTrip(r == nullptr                   ? metrics::RedisResult::kFailed
                               : r->type == REDIS_REPLY_ERROR ? metrics::RedisResult::kReplyError
                                                              : metrics::RedisResult::kOK);
  // No reply at all means an I/O error, a time-out or a protocol error, unlike an error reply,
  // which arrives as a reply object and leaves the connection usable.
  if (r == nullptr) {
    broken_ = true;
    return contextError(ctx_, "redis: connection error");
  }
  return take(r);
}

Result<RedisReply> RedisConn::take(void* reply) {
  auto r = TakeRedisReply(reply);
  // The flag does not stop the current lease from using the connection; `put` reads it later and
  // closes the connection instead of pooling it.
  if (!r.ok() && IsReadOnlyError(r.error())) readOnly_ = true;
  return r;
}

Error RedisConn::Send(std::span<const std::string_view> args) {
  if (broken_) return Error("redis: connection closed");
  if (args.size() > static_cast<size_t>(INT_MAX)) return Error("redis: too many arguments");
  ArgList list(args);
  int done = 0;
  if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), list.argv.data(), list.argvlen.data()) !=
      REDIS_OK) {
    broken_ = true;
    return contextError(ctx_, "redis: cannot queue command");
  }
  // One call may write just part of the buffer; `done` turns 1 when the buffer is empty.
  while (done == 0) {
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) {
      broken_ = true;
      return contextError(ctx_, "redis: connection error");
    }
  }
  return {};
}

Error RedisConn::Read() {
  if (broken_) return Error("redis: connection closed");
  // One read may bring part of a reply or several replies, so the caller should drain `Buffered`
  // until it gives nothing before waiting on the socket again.
  if (redisBufferRead(ctx_) != REDIS_OK) {
    broken_ = true;
    return contextError(ctx_, "redis: connection error");
  }
  return {};
}

Result<std::optional<RedisReply>> RedisConn::Buffered() {
  if (broken_) return Error("redis: connection closed");
  void* reply = nullptr;
  if (redisGetReplyFromReader(ctx_, &reply) != REDIS_OK) {
    broken_ = true;
    return contextError(ctx_, "redis: protocol error");
  }
  if (reply == nullptr) return std::optional<RedisReply>();
  auto r = take(reply);
  // A Redis error reply also comes back as an error here, but without marking the connection
  // broken; `Broken` tells the two apart.
  if (!r.ok()) return r.error();
  return std::optional<RedisReply>(std::move(r.value()));
}

int RedisConn::Fd() const {
  return ctx_->fd;
}

Result<std::vector<Result<RedisReply>>> RedisConn::Pipeline(
    std::span<const std::span<const std::string_view>> commands) {
  if (broken_) return Error("redis: connection closed");
  // The whole batch is checked before anything is queued, so a refusal here leaves the output
  // buffer untouched and the connection usable.
  for (const auto& args : commands) {
    if (args.size() > static_cast<size_t>(INT_MAX)) return Error("redis: too many arguments");
  }
  for (const auto& args : commands) {
    ArgList list(args);
    if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), list.argv.data(), list.argvlen.data()) !=
        REDIS_OK) {
      broken_ = true;  // part of the batch may sit in the output buffer
      return contextError(ctx_, "redis: cannot queue command");
    }
  }
  std::vector<Result<RedisReply>> out;
  out.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    const int rc = redisGetReply(ctx_, &reply);  // the first call writes the whole batch
    lastUsed_ = std::chrono::steady_clock::now();
    if (rc != REDIS_OK || reply == nullptr) {
      broken_ = true;
      metrics::CountRedisRoundTrip(metrics::RedisResult::kFailed);
      return contextError(ctx_, "redis: connection error");
    }
    // An error reply becomes this command's entry and the loop goes on: stopping early would leave
    // the remaining replies to be read as answers to later commands.
    out.push_back(take(reply));
  }
  metrics::CountRedisRoundTrip(metrics::RedisResult::kOK);
  return out;
}

RedisPool::Lease::~Lease() {
  // A moved-from lease holds null pointers and returns nothing.
  if (pool_ && conn_) pool_->put(std::move(conn_));
}

std::shared_ptr<RedisPool> RedisPool::New(RedisPoolOptions options) {
  return std::shared_ptr<RedisPool>(new RedisPool(std::move(options)));
}

Result<std::unique_ptr<RedisConn>> DialRedis(const RedisPoolOptions& opt, const std::string& host,
                                             int64_t port) {
  // Checked before the narrowing to int, where 4294973675 would otherwise turn into 6379.
  if (port < 0 || port > 65535) return Error("redis: invalid port");
  redisContext* c =
      redisConnectWithTimeout(host.c_str(), static_cast<int>(port), toTimeval(opt.ConnectTimeout));
  if (c == nullptr) return Error("redis: cannot allocate connection");
  // Owned from here on, so each return below closes the context; the error text is taken from it
  // before that happens.
  auto conn = std::make_unique<RedisConn>(c);
  if (c->err != 0) return contextError(c, "redis: connect failed");
  BoundRedisReader(c->reader);
  setKeepAlive(c->fd, opt.KeepAlive);
  if (redisSetTimeout(c, toTimeval(opt.ReadWriteTimeout)) != REDIS_OK)
    return contextError(c, "redis: set timeout failed");
  if (!opt.Password.empty()) {
    std::vector<std::string_view> auth{"AUTH"};
    if (!opt.UserName.empty()) auth.push_back(opt.UserName);
    auth.push_back(opt.Password.view());
    // On failure the connection closes with `conn`.
    if (auto r = conn->Do(auth); !r.ok()) return r.error();
  }
  return conn;
}

Result<std::unique_ptr<RedisConn>> RedisPool::dial() {
  if (!opt_.Master) return DialRedis(opt_, opt_.Host, opt_.Port);
  // Address and generation are read together, once. If the master moves during the dial, the
  // connection carries the old generation and `stale` catches it.
  const RedisMaster::Address at = opt_.Master->Current();
  auto conn = DialRedis(opt_, at.Host, at.Port);
  if (!conn.ok()) {
    opt_.Master->Suspect();
    return conn.error();
  }
  conn.value()->generation_ = at.Generation;
  return conn;
}

bool RedisPool::stale(const RedisConn& conn) const {
  return opt_.Master && conn.generation_ != opt_.Master->Generation();
}

Result<RedisPool::Lease> RedisPool::Get() {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_ptr<RedisConn> conn;
    // Collects expired connections so that their sockets are closed after the lock is released.
    std::vector<std::unique_ptr<RedisConn>> stale;
    {
      std::lock_guard lk(mu_);
      // The oldest are at the back; those idle too long are closed (outside the lock).
      while (!idle_.empty() && now - idle_.back()->lastUsed_ >= opt_.IdleTimeout) {
        stale.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
      if (!idle_.empty()) {
        // Taking the most recently used lets the others age towards the idle limit, so the pool
        // shrinks after a burst.
        conn = std::move(idle_.front());
        idle_.pop_front();
      }
    }
    stale.clear();
    if (!conn) break;
    if (this->stale(*conn)) continue;                    // to a master of before: closed
    if (RedisClosedWhileIdle(conn->ctx_->fd)) continue;  // discarded; try the next idle one
    // With the defaults, a connection idle for 20 s gets just the peek above, one idle for 90 s is
    // also PINGed, and one idle for 300 s was already dropped.
    if (now - conn->lastUsed_ >= opt_.TestOnBorrowAfter) {
      const std::string_view ping[] = {"PING"};
      if (!conn->Do(ping).ok()) continue;  // discarded; try the next idle one
    }
    return Lease(shared_from_this(), std::move(conn));
  }
  auto fresh = dial();
  if (!fresh.ok()) return fresh.error();
  // Without a password no command has run yet, so the time would still be the clock's epoch, and a
  // lease returned unused could look long expired at the next `Get`.
  fresh.value()->lastUsed_ = std::chrono::steady_clock::now();
  return Lease(shared_from_this(), std::move(fresh.value()));
}

void RedisPool::put(std::unique_ptr<RedisConn> conn) {
  // A broken connection, or one that found a replica where the master was: closed here,
  // and the sentinels are asked whether the master moved.
  if (conn->Broken() || conn->readOnly_) {
    if (opt_.Master) opt_.Master->Suspect();
    return;
  }
  if (stale(*conn)) return;
  // Declared before the lock so that it is destroyed after the unlock. With MaxIdle 10, an
  // eleventh connection pushes out the one at the back, the longest idle.
  std::unique_ptr<RedisConn> surplus;
  {
    std::lock_guard lk(mu_);
    idle_.push_front(std::move(conn));
    if (idle_.size() > opt_.MaxIdle) {
      surplus = std::move(idle_.back());
      idle_.pop_back();
    }
  }
}

size_t RedisPool::IdleCount() {
  std::lock_guard lk(mu_);
  return idle_.size();
}

std::shared_ptr<RedisPool> ConnectRedis(const std::string& host, int64_t port, const std::string& userName,
                                        const crypto::Secret& password) {
  RedisPoolOptions o;
  o.Host = host;
  o.Port = port;
  o.UserName = userName;
  o.Password = password;
  auto pool = RedisPool::New(std::move(o));
  // The new pool has nothing idle, so this dials, which tests the address and, when a password is
  // set, AUTH.
  auto first = pool->Get();
  if (!first.ok()) plog::Fatalf("ping redis failed, error: redis %s:%d: %v", host, port, first.error());
  return pool;  // the lease ends here and leaves its connection idle in the pool
}

}  // namespace korva::playurl
