#include "playurl/redis_reply_reader.h"

#include <hiredis/hiredis.h>

#include "logging/format.h"

namespace korva::playurl {

namespace {

// hiredis's own reply functions (static in the library): taken from a reader it makes.
const redisReplyObjectFunctions& defaultFunctions() {
  static const redisReplyObjectFunctions fns = [] {
    redisReader* r = redisReaderCreate();
    redisReplyObjectFunctions f = *r->fn;
    redisReaderFree(r);
    return f;
  }();
  return fns;
}

// What the bounded functions refused last on this thread; the reader only says it ran
// out of memory. Replies are read on the thread that asked for them.
thread_local std::optional<std::string> refused;

void* createArray(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > kMaxRedisReplyElements) {
    refused = Sprintf("redis: reply refused, an array of %d elements", elements);
    return nullptr;
  }
  return defaultFunctions().createArray(task, elements);
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  if (len > kMaxRedisReplyString) {
    refused = Sprintf("redis: reply refused, a string of %d bytes", len);
    return nullptr;
  }
  return defaultFunctions().createString(task, str, len);
}

redisReplyObjectFunctions* boundedFunctions() {
  static redisReplyObjectFunctions fns = [] {
    redisReplyObjectFunctions f = defaultFunctions();
    f.createArray = createArray;
    f.createString = createString;
    return f;
  }();
  return &fns;
}

}  // namespace

void BoundRedisReader(redisReader* reader) {
  reader->fn = boundedFunctions();
}

std::optional<Error> RedisReplyRefusal(int err) {
  std::optional<std::string> why = std::exchange(refused, std::nullopt);
  if (err != REDIS_ERR_OOM || !why) return std::nullopt;
  return Error(std::move(*why));
}

namespace {

Error readerError(const redisReader* r) {
  return RedisReplyRefusal(r->err).value_or(Error("redis: protocol error"));
}

}  // namespace

RedisReplyReader::RedisReplyReader() : reader_(redisReaderCreateWithFunctions(boundedFunctions())) {}

RedisReplyReader::~RedisReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

Error RedisReplyReader::Feed(std::span<const char> bytes) {
  if (reader_ == nullptr) return Error("redis: cannot allocate reader");
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return readerError(reader_);
  }
  return {};
}

Result<std::optional<Result<RedisReply>>> RedisReplyReader::Next() {
  if (reader_ == nullptr) return Error("redis: cannot allocate reader");
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    return readerError(reader_);
  }
  if (reply == nullptr) {
    // What is left is one reply still arriving, most of it a bulk string whose length
    // hiredis waits for: refused before it is all held.
    if (reader_->len - reader_->pos > kMaxRedisReplyString + 64) {
      return Error(Sprintf("redis: reply refused, more than %d bytes", kMaxRedisReplyString));
    }
    return std::optional<Result<RedisReply>>();
  }
  return std::optional<Result<RedisReply>>(TakeRedisReply(reply));
}

}  // namespace korva::playurl
