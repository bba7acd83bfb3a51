// The short-token cache: play requests registered under their short tokens, kept in
// 100 memory buckets on this node and shared with the other nodes through Redis.
//
// A lookup reads memory, then Redis (copying a hit into memory), and when neither has
// the token waits a bounded time for a registration on this node. A once-only token is
// claimed in Redis at its use, by one atomic script, on every node (the registering one
// included): exactly one lookup in the fleet gets it. When Redis gives no answer, or has no
// entry, the node's own copy decides, as the memory-only rule did. A clean-up task drops
// expired entries from memory. Without a Redis pool every operation fails with
// "redis unavaliable".
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/service_config.h"
#include "logging/error.h"
#include "logging/log_limit.h"
#include "net/async.h"
#include "playurl/cached_token_info.h"
#include "playurl/play_request.h"
#include "playurl/redis_link.h"
#include "playurl/redis_pool.h"
#include "playurl/short_token.h"
#include "playurl/timestamp.h"

namespace korva::playurl {

inline constexpr std::string_view kRedisKeyPrefix = "PAAS:URL:KORVA:";
inline constexpr size_t kTokenBuckets = 100;
// The clean-up task's pause between passes, on the clock seam (as the lookups' waits).
inline constexpr net::Duration kCleanUpPause = std::chrono::milliseconds(20);

// The error set of the cache, created once.
struct urlTokenCacheErrors {
  Error RedisUnavailable{"redis unavaliable"};
  Error InvalidToken{"invalid token"};
  Error TokenAlreadyAdded{"token already added"};
  Error TokenAlreadyUsed{"token already used"};
  Error WaitTokenTimeout{"wait token timeout"};
  Error WaitTokenFailed{"wait token failed"};
  Error IllegalDevice{"illegal use of other device token"};
  Error TokenExpired{"token expired"};
  Error InvalidSignature{"token invalid signature"};
};
const urlTokenCacheErrors& TokenCacheErrors();

// The Redis level, on a non-blocking link. Each call answers within the link's read
// time-out.
class urlTokenRedisCache {
 public:
  // Writes the entry with SET ... EX ttl once SELECT 0 has succeeded (two round trips).
  net::awaitable<Error> add(RedisLink& link, const std::string& token, const cachedTokenInfo& entry,
                            int64_t ttl) const;
  // The entry, nothing when Redis has no such key, or the error.
  net::awaitable<Result<std::optional<cachedTokenInfo>>> get(RedisLink& link, const std::string& token) const;

  // Marks a once-only entry used if it is not, atomically for every node (one Lua script):
  // the stored text keeps its form but for its "used" member, and its time to live.
  enum class Claim : uint8_t { kClaimed, kAlreadyUsed, kMissing };
  net::awaitable<Result<Claim>> claim(RedisLink& link, const std::string& token) const;
};

// Index of the token's bucket: the sum of its bytes modulo 100.
size_t TokenBucketOf(std::string_view token);

class urlTokenCache : public std::enable_shared_from_this<urlTokenCache> {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Every part left empty is the process's own: the play-stream keys of the
  // configuration record, the process io_context, the clock.
  struct Options {
    const config::JWTKeyConfig* Keys = nullptr;  // KeyCurrent, then KeyOld, check signatures
    net::asio::any_io_executor Executor;         // the clean-up task, the wait queues, the shared links
    Clock Now = SystemNow;
    // How the clean-up finds expired entries: through an index by expiry, or by scanning
    // every entry on every pass (kept for comparison in the benchmark).
    enum class CleanUp : uint8_t { kExpiryIndex, kFullScan } CleanUpMode = CleanUp::kExpiryIndex;
  };

  static std::shared_ptr<urlTokenCache> New(Options options);

  // Records the Redis pool for the whole cache and starts the clean-up task. Once.
  void Start(std::shared_ptr<RedisPool> pool);
  // Ends the clean-up task after its current pass (tests; the servers never stop it).
  void Stop() { stopped.store(true); }

  // Checks a short token's form, expiry and signature without looking it up.
  Error VerifyToken(std::string_view token) const;
  // Registers the request under its own token (GetURLToken); device and channel are
  // for log lines only. The Redis write goes on `link` when one is given (the caller's
  // thread's own), else on one of the cache's shared links.
  net::awaitable<Error> AddToken(std::string deviceID, int64_t channelID, URLRequestParams request,
                                 RedisLink* link = nullptr);
  // A link for the tasks of `ex`'s single thread to the cache's Redis (the pool's address,
  // user, password and time-outs); null before Start.
  std::shared_ptr<RedisLink> NewRedisLink(net::asio::io_context::executor_type ex) const;
  // The request registered under `token` for device `deviceID`, waiting up to `wait`
  // for a registration on this node. The request is shared with the cache: read only.
  net::awaitable<Result<std::shared_ptr<const URLRequestParams>>> GetTokenWithTimeout(std::string deviceID,
                                                                                      std::string token,
                                                                                      net::Duration wait);

  // Entries in memory (tests and diagnostics).
  net::awaitable<size_t> MemoryEntries();
  // A PING on one of the shared links (the node's readiness); "redis unavaliable" before
  // Start.
  net::awaitable<Error> Ping();

 private:
  struct urlTokenWaitQueue {
    std::shared_ptr<Channel> ch;  // never written; closed to wake every waiter at once
    int32_t waiterCount = 0;
  };
  struct urlTokenWaitQueueTable {
    std::mutex lock;  // short updates only; may be taken under the bucket lock, never the reverse
    std::unordered_map<std::string, std::shared_ptr<urlTokenWaitQueue>> queueTable;
  };
  struct memoryEntry {
    std::shared_ptr<cachedTokenInfo> info;
    // The link its registration was written on: a claim on the same link reaches Redis
    // after that registration, never before it.
    std::shared_ptr<RedisLink> link;
  };
  using ExpiryItem = std::pair<int64_t, std::string>;  // expiry second, token
  struct urlTokenMemBucket {
    // Short updates only, never held across a wait: a stalled Redis must not make one
    // caller's limit stack on another's.
    std::mutex lock;
    std::unordered_map<std::string, memoryEntry> tokenLookupTable;
    urlTokenWaitQueueTable tokenWaitQueueTable;
    // Every entry put into the table, earliest expiry first, so a clean-up pass costs
    // what it removes rather than what the bucket holds. Under the bucket lock.
    std::priority_queue<ExpiryItem, std::vector<ExpiryItem>, std::greater<>> expiryIndex;
    std::atomic<int64_t> earliestExpiry{std::numeric_limits<int64_t>::max()};  // lets a pass skip the lock
  };
  using TryGetResult = std::variant<std::shared_ptr<cachedTokenInfo>, std::shared_ptr<urlTokenWaitQueue>>;

  explicit urlTokenCache(Options options) : opt_(std::move(options)) {}

  std::shared_ptr<RedisPool> pool() const;
  std::shared_ptr<RedisLink> sharedLink();
  Result<ShortPlayTokenInfo> doVerifyToken(std::string_view token) const;
  net::awaitable<Result<TryGetResult>> tryGet(urlTokenMemBucket& bkt, const std::string& token);
  // The once-only rule on a found entry: nothing for other entries; else the memory copy
  // when it says used, then the claim in Redis, then (no answer, no entry) the copy.
  net::awaitable<Error> useOnce(urlTokenMemBucket& bkt, const std::string& token, memoryEntry entry);
  // With the bucket lock held.
  static void putEntry(urlTokenMemBucket& bkt, const std::string& token, memoryEntry entry);
  // With the bucket lock held, so that a registration either came before (its entry is
  // in memory) or will find the queue.
  std::shared_ptr<urlTokenWaitQueue> registerWait(urlTokenMemBucket& bkt, const std::string& token);
  net::awaitable<Error> waitWithTimeout(urlTokenMemBucket& bkt, const std::string& token,
                                        std::shared_ptr<urlTokenWaitQueue> q, net::Duration wait);
  void notifyAllWaiter(urlTokenMemBucket& bkt, const std::string& token);
  net::awaitable<void> gc();

  Options opt_;
  std::atomic<bool> stopped{false};
  urlTokenMemBucket memBuckets[kTokenBuckets];
  urlTokenRedisCache redisCache;
  mutable std::mutex poolMu_;
  std::shared_ptr<RedisPool> pool_;
  // For callers without a link of their own (the viewers' token checks): pipelined
  // connections on strands of the executor, set once by Start.
  std::vector<std::shared_ptr<RedisLink>> links_;
  std::atomic<size_t> nextLink_{0};
  logging::EverySecond claimFallbackLog_;
};

// The process-wide cache, with the play-stream keys, the default blocking pool and the
// process io_context. Created on first use, never released.
urlTokenCache& URLTokenCache();

}  // namespace korva::playurl
