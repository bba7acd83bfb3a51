// Reading Redis replies within bounds. hiredis allocates an array's element table as the
// reply announces it (13 bytes of "*2147483647" ask for 16 GiB) and keeps a bulk string's
// bytes for as long as it announces: korva's commands get back short arrays (ROLE, the
// sentinels' answers, subscription messages, pipelined SELECT pairs) and strings no longer
// than a stored record, so anything beyond that is refused and fails the call, as a
// protocol error does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/error.h"
#include "playurl/redis_pool.h"

struct redisReader;

namespace korva::playurl {

inline constexpr int kMaxRedisReplyElements = 1024;
// A cached record holds one API request (1 MiB at most) and a little more.
inline constexpr size_t kMaxRedisReplyString = size_t{8} << 20;

// Puts the bounded reply functions on a hiredis reader (a context's or one of our own).
void BoundRedisReader(redisReader* reader);
// When a reader (or a context) failed with `err`: the reply the bounded functions refused
// on this thread, as an error that names it (hiredis reports only running out of memory).
// What they noted is cleared.
std::optional<Error> RedisReplyRefusal(int err);

// A connection's replies as they come off its bytes.
class RedisReplyReader {
 public:
  RedisReplyReader();
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  // Takes in bytes read from the connection.
  Error Feed(std::span<const char> bytes);
  // The next complete reply (a Redis error reply as its error), or none while its bytes
  // are still to come. An error here (the protocol broken, a reply beyond the bounds)
  // leaves the reader unusable: the connection is to be closed.
  Result<std::optional<Result<RedisReply>>> Next();

 private:
  redisReader* reader_;
};

// The calls under way on one connection, oldest first: replies come back in the order
// the commands went out, so each one belongs to the oldest call still owed one. `Tag` is
// what the owner keeps with a call (who waits for it).
template <class Tag>
class RedisCallQueue {
 public:
  struct Call {
    size_t want = 0;  // replies still to come
    std::vector<Result<RedisReply>> got;
    Tag tag;
  };

  void Push(size_t replies, Tag tag) { calls_.push_back(make(replies, std::move(tag))); }
  // Ahead of every call queued so far (the connection's AUTH, written before them).
  void PushFront(size_t replies, Tag tag) { calls_.push_front(make(replies, std::move(tag))); }

  // Hands `reply` to the oldest call; returns that call once it has all its replies. A
  // reply when no call is owed one means the order is lost: an error.
  Result<std::optional<Call>> Take(Result<RedisReply> reply) {
    if (calls_.empty()) return Error("redis: unexpected reply");
    Call& c = calls_.front();
    c.got.push_back(std::move(reply));
    if (--c.want > 0) return std::optional<Call>();
    std::optional<Call> done(std::move(c));
    calls_.pop_front();
    return done;
  }
  // Every call under way, oldest first; the queue is left empty.
  std::deque<Call> TakeAll() { return std::exchange(calls_, {}); }

  bool empty() const { return calls_.empty(); }
  const std::deque<Call>& calls() const { return calls_; }

 private:
  static Call make(size_t replies, Tag tag) {
    Call c{replies, {}, std::move(tag)};
    c.got.reserve(replies);
    return c;
  }
  std::deque<Call> calls_;
};

}  // namespace korva::playurl
