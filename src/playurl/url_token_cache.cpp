/*
 * Keeps registered short tokens in two levels, buckets in this process's memory and JSON entries
 * in Redis, and lets a once-only token through a single time. AddToken puts an entry in memory,
 * writes it to Redis and then wakes the lookups waiting for it. GetTokenWithTimeout looks in
 * memory, then in Redis, and otherwise waits in a queue per token. Each bucket's lock guards its
 * table, expiry index and Used flags, and is released before every co_await. Start must run first:
 * it supplies the pool and shared links and launches the loop that drops expired entries.
 */
#include "playurl/url_token_cache.h"

#include <ctime>
#include <vector>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace korva::playurl {

namespace asio = net::asio;

const urlTokenCacheErrors& TokenCacheErrors() {
  // Never deleted, so references to these errors stay valid even while other static objects are
  // being destroyed.
  static const urlTokenCacheErrors* e = new urlTokenCacheErrors();
  return *e;
}

size_t TokenBucketOf(std::string_view token) {
  size_t sum = 0;
  // The cast keeps bytes above 127 positive, where a signed char would wrap the sum. For example
  // "ab" gives 97 + 98 = 195, so bucket 195 % kTokenBuckets. Tokens with the same characters in
  // another order share a bucket, which only costs lock sharing.
  for (const char c : token) sum += static_cast<unsigned char>(c);
  return sum % kTokenBuckets;
}

namespace {

std::string localTimeText(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // The text takes 19 characters for a four-digit year, so it fits buf. strftime returns the
  // length without the terminator, and 0 would give an empty string.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

constexpr std::string_view kSelect0[] = {"SELECT", "0"};

// The command's reply out of the SELECT 0 + command pair. A failed dial, an I/O error or a
// refused SELECT are logged and returned as the SELECT's failure; a refusal of the command
// as the command's (`failed`).
Result<RedisReply> commandReply(const char* tag, const char* failed,
                                Result<std::vector<Result<RedisReply>>>& replies) {
  if (!replies.ok()) {
    klog::Errorln(tag, "redis.SELECT failed", replies.error());
    return replies.error();
  }
  // Exec must have been given exactly the pair, since both r[0] and r[1] are read. SELECT is
  // judged first because the command's reply means nothing if the database was not selected.
  auto& r = replies.value();
  if (!r[0].ok()) {
    klog::Errorln(tag, "redis.SELECT failed", r[0].error());
    return r[0].error();
  }
  if (!r[1].ok()) klog::Errorln(tag, failed, r[1].error());
  return std::move(r[1]);
}

// The SET of an entry: key, JSON text, time to live; an encoding failure is logged.
struct setArgs {
  // These strings own the bytes that add() passes on as views, so the struct has to live until the
  // SET has been answered.
  std::string key, text, ex;
};
Result<setArgs> makeSet(const char* tag, const std::string& token, const cachedTokenInfo& entry,
                        int64_t ttl) {
  setArgs a;
  // An encoding exception becomes an Error here, so callers have one failure path and nothing is
  // sent to Redis.
  try {
    a.text = ToJSON(entry).dump();
  } catch (const std::exception&) {
    Error e("json: cannot encode cached token info");
    klog::Warnln(tag, "json encoding failed", e);
    return e;
  }
  a.key.reserve(kRedisKeyPrefix.size() + token.size());
  a.key.append(kRedisKeyPrefix).append(token);
  // EX counts whole seconds: a ttl of 300 is sent as "300". Redis refuses a value of 0 or less,
  // which then comes back as the SET's failure.
  a.ex = std::to_string(ttl);
  return a;
}

}  // namespace

// ---- the Redis level ------------------------------------------------------

namespace {

// A pipeline is one round trip.
void countRoundTrip(const Result<RedisLink::Replies>& replies) {
  // Only the transport is judged: a command that Redis answers with an error still counts as kOK.
  metrics::CountRedisRoundTrip(replies.ok() ? metrics::RedisResult::kOK : metrics::RedisResult::kFailed);
}

// The failure of a one-command call: the call's own, or the command's refusal.
Error callError(const Result<RedisLink::Replies>& replies) {
  if (!replies.ok()) return replies.error();
  return replies.value()[0].ok() ? Error() : replies.value()[0].error();
}

}  // namespace

net::awaitable<Error> urlTokenRedisCache::add(RedisLink& link, const std::string& token,
                                              const cachedTokenInfo& entry, int64_t ttl) const {
  constexpr const char* kTag = "[urlTokenRedisCache]add";
  auto a = makeSet(kTag, token, entry, ttl);
  if (!a.ok()) co_return a.error();
  // The SET only once SELECT has succeeded: sent together, a refused SELECT (a user without
  // the right) would still let the SET write an entry that the caller is told failed.
  const std::span<const std::string_view> select[] = {kSelect0};
  auto selected = co_await link.Exec(select);
  countRoundTrip(selected);
  if (Error e = callError(selected)) {
    klog::Errorln(kTag, "redis.SELECT failed", e);
    co_return e;
  }
  // The array holds views into a, key and text included, and stays in the coroutine frame with it
  // until Exec has finished.
  const std::string_view set[] = {"SET", a->key, a->text, "EX", a->ex};
  const std::span<const std::string_view> batch[] = {set};
  auto replies = co_await link.Exec(batch);
  countRoundTrip(replies);
  Error e = callError(replies);
  if (e) klog::Errorln(kTag, "redis.SET failed", e);
  co_return e;
}

net::awaitable<Result<std::optional<cachedTokenInfo>>> urlTokenRedisCache::get(
    RedisLink& link, const std::string& token) const {
  constexpr const char* kTag = "[urlTokenRedisCache]get";
  const std::string key = std::string(kRedisKeyPrefix) + token;
  const std::string_view get[] = {"GET", key};
  const std::span<const std::string_view> batch[] = {kSelect0, get};
  auto replies = co_await link.Exec(batch);
  countRoundTrip(replies);
  auto r = commandReply(kTag, "redis.GET failed", replies);
  if (!r.ok()) co_return r.error();
  // A missing key is no failure: the empty optional tells tryGet that the token is not registered
  // yet and may be waited for.
  if (r->kind == RedisReply::Kind::kNil) co_return std::optional<cachedTokenInfo>();
  if (r->kind != RedisReply::Kind::kString) {
    Error e("redis: unexpected reply to GET");
    klog::Errorln(kTag, "redis.GET failed", e);
    co_return e;
  }
  cachedTokenInfo entry;
  if (Error e = ParseCachedTokenInfo(r->str, entry)) {
    klog::Errorln(kTag, "json decoding failed", e);
    co_return e;
  }
  co_return std::optional<cachedTokenInfo>(std::move(entry));
}

namespace {

// KEYS[1]: the entry. 1: claimed now; 0: used already; -1: no such key. The "used" member
// is flipped in the text as stored, so every other byte (and the JSON form older nodes
// write and read) stays; a text of another spelling is re-encoded. The time to live is kept.
constexpr std::string_view kClaimScript = R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return -1 end
local e = cjson.decode(v)
if e['used'] == true then return 0 end
local s, n = string.gsub(v, '"used":false', '"used":true', 1)
if n == 0 then
  e['used'] = true
  s = cjson.encode(e)
end
local ttl = redis.call('PTTL', KEYS[1])
if ttl > 0 then
  redis.call('SET', KEYS[1], s, 'PX', ttl)
else
  redis.call('SET', KEYS[1], s)
end
return 1
)lua";

}  // namespace

// Redis runs a script atomically, so when several nodes claim one token at the same moment, one
// gets 1 and the others get 0. A separate GET and SET would let two of them read "unused" and both
// succeed.
net::awaitable<Result<urlTokenRedisCache::Claim>> urlTokenRedisCache::claim(RedisLink& link,
                                                                            const std::string& token) const {
  constexpr const char* kTag = "[urlTokenRedisCache]claim";
  const std::string key = std::string(kRedisKeyPrefix) + token;
  // The "1" is the number of keys that follow, which makes the entry's key KEYS[1] in the script.
  const std::string_view eval[] = {"EVAL", kClaimScript, "1", key};
  const std::span<const std::string_view> batch[] = {kSelect0, eval};
  auto replies = co_await link.Exec(batch);
  countRoundTrip(replies);
  auto r = commandReply(kTag, "redis.EVAL failed", replies);
  if (!r.ok()) co_return r.error();
  // Anything but -1, 0 or 1 is an error, so that the mapping below cannot take an unknown number
  // for kMissing.
  if (r->kind != RedisReply::Kind::kInteger || r->integer < -1 || r->integer > 1) {
    Error e("redis: unexpected reply to the claim");
    klog::Errorln(kTag, "redis.EVAL failed", e);
    co_return e;
  }
  co_return r->integer == 1 ? Claim::kClaimed : r->integer == 0 ? Claim::kAlreadyUsed : Claim::kMissing;
}

// ---- the cache ------------------------------------------------------------

namespace {
// Pipelined connections for the lookups of every io thread: a few are plenty.
constexpr size_t kSharedLinks = 4;
}  // namespace

// Start calls shared_from_this, so the cache has to be owned by a shared_ptr from the beginning.
// Keys is kept as a pointer: a key configuration passed in must outlive the cache.
std::shared_ptr<urlTokenCache> urlTokenCache::New(Options options) {
  // Unset parts are the process's own.
  if (options.Keys == nullptr) options.Keys = &config::Global().JWTKeyPaasStream;
  if (!options.Executor) options.Executor = net::IoContext().get_executor();
  if (options.Now == nullptr) options.Now = SystemNow;
  return std::shared_ptr<urlTokenCache>(new urlTokenCache(std::move(options)));
}

void urlTokenCache::Start(std::shared_ptr<RedisPool> pool) {
  {
    std::lock_guard lk(poolMu_);
    // A second call returns before it can add links or start another clean-up loop.
    if (pool_) return;
    // The links are filled before pool_ is set, under the same mutex. Whoever sees a pool through
    // pool() therefore also sees the complete links_ and may read it without the lock. Each link
    // has its own strand, so work on one link is serialized while the links run beside each other.
    for (size_t i = 0; i < kSharedLinks; ++i)
      links_.push_back(RedisLink::New(asio::make_strand(opt_.Executor), pool->Options()));
    pool_ = std::move(pool);
  }
  net::Spawn(
      opt_.Executor, [self = shared_from_this()]() { return self->gc(); }, "[urlTokenCache]gc");
}

std::shared_ptr<RedisPool> urlTokenCache::pool() const {
  std::lock_guard lk(poolMu_);
  return pool_;
}

// Only once pool() said the cache was started: links_ is set by then and never changes.
std::shared_ptr<RedisLink> urlTokenCache::sharedLink() {
  // Round robin: with four links a counter value of 5 picks links_[1]. Relaxed order is enough
  // because the counter only spreads load and publishes no other data.
  return links_[nextLink_.fetch_add(1, std::memory_order_relaxed) % links_.size()];
}

// Checks run from cheap to costly: form, expiry, signature length, then the HMACs. The distinct
// errors are for the log, as both callers answer InvalidToken for each of them.
Result<ShortPlayTokenInfo> urlTokenCache::doVerifyToken(std::string_view token) const {
  const auto& errs = TokenCacheErrors();
  auto info = ShortPlayTokenParser{}.ParseToken(token);
  if (!info.ok()) return errs.InvalidToken;
  auto now = TimestampUtil::ConvertTimeToUTCTimestamp(opt_.Now());
  if (!now.ok()) return Errorf("internal error: %s", now.error());
  // The expiry second itself is still valid: with expiry 1000 the token passes at 1000 and is
  // refused at 1001. gc uses the same boundary, so it does not drop an entry whose token still
  // verifies.
  if (now.value() > info->URLExpireTimestamp) return errs.TokenExpired;
  if (info->SignatureStr.size() < 20) return errs.InvalidSignature;
  // Both keys are read in a single Read. The previous key is tried too, so tokens signed before a
  // key change keep working until they expire. An unset key matches nothing.
  const bool signed_ok = opt_.Keys->Read([&](const config::JWTKeyConfig::Keys& k) {
    return ShortTokenSignatureMatches(info.value(), k.KeyCurrent.view()) ||
           ShortTokenSignatureMatches(info.value(), k.KeyOld.view());
  });
  if (signed_ok) return info;
  return errs.InvalidSignature;
}

Error urlTokenCache::VerifyToken(std::string_view token) const {
  const auto& errs = TokenCacheErrors();
  if (!pool()) return errs.RedisUnavailable;
  auto info = doVerifyToken(token);
  if (!info.ok()) {
    klog::Warnln("[urlTokenCache]VerifyToken", "doVerifyToken failed", info.error());
    return errs.InvalidToken;
  }
  return {};
}

std::shared_ptr<RedisLink> urlTokenCache::NewRedisLink(net::asio::io_context::executor_type ex) const {
  auto redis = pool();
  // Before Start there are no options to build from, so callers must expect a null pointer.
  if (!redis) return nullptr;
  return RedisLink::New(ex, redis->Options());
}

// deviceID and channelID only serve the log key; the device that a lookup is compared with comes
// from the request. The parameters are taken by value so that they survive the suspensions.
net::awaitable<Error> urlTokenCache::AddToken(std::string deviceID, int64_t channelID,
                                              URLRequestParams request, RedisLink* link) {
  constexpr const char* kTag = "[urlTokenCache]AddToken";
  const auto& errs = TokenCacheErrors();
  auto redis = pool();
  if (!redis) co_return errs.RedisUnavailable;
  // Built, like the token, before request is moved into the entry. It stands in for the token in
  // the log lines.
  const std::string logKey = Sprintf("%s-%d-%s", deviceID, channelID, request.PlayMode);
  const std::string token = request.GetURLToken();
  auto info = doVerifyToken(token);
  if (!info.ok()) {
    klog::Warnln(kTag, logKey, info.error());
    co_return errs.InvalidToken;
  }

  const size_t index = TokenBucketOf(token);
  urlTokenMemBucket& bkt = memBuckets[index];
  auto entry = std::make_shared<cachedTokenInfo>();
  entry->URLParams = std::make_shared<const URLRequestParams>(std::move(request));
  entry->URLExpireTimestamp = info->URLExpireTimestamp;
  entry->AddTime = localTimeText(opt_.Now());
  const int64_t ttl = entry->URLParams->GetURLExpireSeconds();

  // What Redis gets: a lookup may mark the memory copy used meanwhile.
  const cachedTokenInfo stored = *entry;
  // Holding a shared pointer keeps the caller's link alive across the suspensions below, and the
  // entry keeps it for later claims.
  std::shared_ptr<RedisLink> writer = link != nullptr ? link->shared_from_this() : sharedLink();
  bool added = false;
  {
    std::lock_guard lk(bkt.lock);
    // The test and the insertion share one lock, so of two simultaneous registrations of a token
    // only one sets added. The other writes nothing to Redis and returns TokenAlreadyAdded, as
    // does one for a token that a lookup has already loaded.
    if (!bkt.tokenLookupTable.contains(token)) {
      // The memory entry stays when Redis fails: this node can still serve it.
      putEntry(bkt, token, memoryEntry{entry, writer});
      added = true;
    }
  }
  Error err = errs.TokenAlreadyAdded;
  if (added) {
    err = co_await redisCache.add(*writer, token, stored, ttl);
    // Woken lookups read the memory table alone, so this has to come after putEntry.
    if (!err) notifyAllWaiter(bkt, token);
    // A lookup on another thread used it between the memory entry and the write: its claim
    // found no entry, so the node's copy decided. Redis must say so too.
    bool usedMeanwhile = false;
    if (!err && entry->URLParams->GetURLOnce()) {
      std::lock_guard lk(bkt.lock);
      usedMeanwhile = entry->Used;
    }
    // The answer is dropped because the registration itself has succeeded; whether the script says
    // claimed or already used, the stored entry ends up marked used.
    if (usedMeanwhile) (void)co_await redisCache.claim(*writer, token);
  }
  if (err) {
    klog::Warnln(kTag, logKey, err);
    co_return err;
  }
  klog::Infoln(kTag, "bkt", index, logKey, "success");
  co_return Error();
}

// Lets the token through or returns TokenAlreadyUsed. Redis decides between nodes and the Used
// flag within this one. The flag is read and written under bkt.lock, which is given up during the
// round trip, so it has to be examined again afterwards.
net::awaitable<Error> urlTokenCache::useOnce(urlTokenMemBucket& bkt, const std::string& token,
                                             memoryEntry entry) {
  cachedTokenInfo& info = *entry.info;
  if (!info.URLParams->GetURLOnce()) co_return Error();
  const auto& errs = TokenCacheErrors();
  {
    std::lock_guard lk(bkt.lock);
    if (info.Used) co_return errs.TokenAlreadyUsed;  // used is never undone
  }
  // Named: g++ 12 mishandles temporaries and conditionals inside a co_await expression.
  std::shared_ptr<RedisLink> link = entry.link;
  if (!link) link = sharedLink();
  auto claimed = co_await redisCache.claim(*link, token);
  std::lock_guard lk(bkt.lock);
  if (claimed.ok() && claimed.value() != urlTokenRedisCache::Claim::kMissing) {
    // Recorded for either answer, so later lookups on this node are refused without asking Redis.
    info.Used = true;
    co_return claimed.value() == urlTokenRedisCache::Claim::kClaimed ? Error() : errs.TokenAlreadyUsed;
  }
  // No answer, or no entry (a registration whose write failed): this node's copy decides.
  if (!claimed.ok()) {
    uint64_t skipped = 0;
    if (claimFallbackLog_.Allow(skipped)) {
      klog::Warnln("[urlTokenCache]useOnce", "redis gave no answer to the claim, the node's own copy decides",
                   claimed.error(), "(" + std::to_string(skipped) + " more since the last line)");
    }
  }
  // Another lookup may have set the flag while this one was waiting for Redis. Test and set happen
  // under one lock, so of two lookups that both got no answer, the first passes and the second is
  // refused.
  if (info.Used) co_return errs.TokenAlreadyUsed;
  info.Used = true;
  co_return Error();
}

// Gives either the entry, already claimed if it is once-only, or a queue to wait on. A caller that
// gets a queue must pass it to waitWithTimeout, which gives back the place counted by
// registerWait.
net::awaitable<Result<urlTokenCache::TryGetResult>> urlTokenCache::tryGet(urlTokenMemBucket& bkt,
                                                                          const std::string& token) {
  // Memory first, under the lock; Redis without it.
  memoryEntry found;
  {
    std::lock_guard lk(bkt.lock);
    if (auto it = bkt.tokenLookupTable.find(token); it != bkt.tokenLookupTable.end()) found = it->second;
  }
  if (!found.info) {
    std::shared_ptr<RedisLink> link = sharedLink();
    auto got = co_await redisCache.get(*link, token);
    if (!got.ok()) co_return got.error();
    std::lock_guard lk(bkt.lock);
    // The table is searched again because the lock was free during the Redis call. Using the copy
    // found there keeps one Used flag per token instead of two.
    if (auto it = bkt.tokenLookupTable.find(token); it != bkt.tokenLookupTable.end()) {
      found = it->second;  // registered or loaded here meanwhile: that copy is the one
    } else if (!got.value().has_value()) {
      // Still under bkt.lock, so no wake-up is lost: a registration either is in the table by the
      // search above, or inserts after this and finds the queue when it notifies. The lock order
      // is bucket first, then wait table.
      co_return TryGetResult(registerWait(bkt, token));
    } else {
      found = memoryEntry{std::make_shared<cachedTokenInfo>(std::move(*got.value())), nullptr};
      // An entry that Redis already shows as used is refused at once and takes no room in memory.
      if (found.info->URLParams->GetURLOnce() && found.info->Used)
        co_return TokenCacheErrors().TokenAlreadyUsed;
      putEntry(bkt, token, found);
    }
  }
  if (Error e = co_await useOnce(bkt, token, found)) co_return e;
  co_return TryGetResult(std::move(found.info));
}

// The caller holds bkt.lock and has found the token absent. emplace would not replace an existing
// entry, and the metric counts real insertions only.
void urlTokenCache::putEntry(urlTokenMemBucket& bkt, const std::string& token, memoryEntry entry) {
  // Read before entry is moved into the table.
  const int64_t expire = entry.info->URLExpireTimestamp;
  if (bkt.tokenLookupTable.emplace(token, std::move(entry)).second) metrics::ShortTokenEntriesAdded(1);
  bkt.expiryIndex.emplace(expire, token);
  // Keeps the lower bound that gc reads without the lock: at 500, a new expiry of 300 lowers it to
  // 300, while 700 leaves it alone.
  if (expire < bkt.earliestExpiry.load()) bkt.earliestExpiry.store(expire);
}

std::shared_ptr<urlTokenCache::urlTokenWaitQueue> urlTokenCache::registerWait(urlTokenMemBucket& bkt,
                                                                              const std::string& token) {
  auto& wt = bkt.tokenWaitQueueTable;
  std::lock_guard lk(wt.lock);
  auto& slot = wt.queueTable[token];
  // The first waiter creates the queue and later ones share it, so a single close wakes them all.
  if (!slot) {
    slot = std::make_shared<urlTokenWaitQueue>();
    slot->ch = std::make_shared<Channel>(opt_.Executor, 0);
  }
  ++slot->waiterCount;
  return slot;
}

net::awaitable<Error> urlTokenCache::waitWithTimeout(urlTokenMemBucket& bkt, const std::string& token,
                                                     std::shared_ptr<urlTokenWaitQueue> q,
                                                     net::Duration wait) {
  bool woken = false;
  // With a wait of zero or less the result is a timeout at once, but the place in the queue is
  // still given back below.
  if (wait > net::Duration::zero()) {
    metrics::ShortTokenWaiting(1);
    // Nothing is ever sent: the receive ends when the queue is closed.
    auto r = co_await net::WithTimeout<net::Timer>(q->ch->async_receive(net::kNoThrow), wait);
    // A value means that the receive ended before the timer did, whatever error code the closed
    // channel reported.
    woken = r.has_value();
    metrics::ShortTokenWaiting(-1);
  }
  {
    auto& wt = bkt.tokenWaitQueueTable;
    std::lock_guard lk(wt.lock);
    if (--q->waiterCount <= 0) {
      auto it = wt.queueTable.find(token);
      // The last waiter removes the queue. The comparison makes sure that only this queue is
      // erased, not a newer one under the same token.
      if (it != wt.queueTable.end() && it->second == q) wt.queueTable.erase(it);
    }
  }
  co_return woken ? Error() : TokenCacheErrors().WaitTokenTimeout;
}

void urlTokenCache::notifyAllWaiter(urlTokenMemBucket& bkt, const std::string& token) {
  auto& wt = bkt.tokenWaitQueueTable;
  std::lock_guard lk(wt.lock);
  // The queue stays in the table for its waiters to remove. A channel stays closed, so a waiter
  // that has registered but not yet begun to receive is woken as well.
  if (auto it = wt.queueTable.find(token); it != wt.queueTable.end()) it->second->ch->close();
}

// Checks neither signature nor expiry, so VerifyToken has to come first, as in CheckPlayToken. The
// wait applies only to a token found in neither level; time spent on Redis calls is not part of
// it.
net::awaitable<Result<std::shared_ptr<const URLRequestParams>>> urlTokenCache::GetTokenWithTimeout(
    std::string deviceID, std::string token, net::Duration wait) {
  constexpr const char* kTag = "[urlTokenCache]GetTokenWithTimeout";
  const auto& errs = TokenCacheErrors();
  if (!pool()) co_return errs.RedisUnavailable;
  const size_t index = TokenBucketOf(token);
  urlTokenMemBucket& bkt = memBuckets[index];

  Result<TryGetResult> got = co_await tryGet(bkt, token);
  if (!got.ok()) {
    klog::Warnln(kTag, "tryGet failed", index, deviceID, got.error());
    co_return got.error();
  }

  std::shared_ptr<cachedTokenInfo> entry;
  if (auto* queue = std::get_if<std::shared_ptr<urlTokenWaitQueue>>(&got.value())) {
    klog::Infoln(kTag, "bkt", index, deviceID, "need to wait");
    Error err = co_await waitWithTimeout(bkt, token, *queue, wait);
    if (err) {
      klog::Warnln(kTag, index, deviceID, err);
      co_return errs.WaitTokenTimeout;
    }
    klog::Infoln(kTag, "bkt", index, deviceID, "wait over, retry get from memory cache");
    // The once-only rule also holds here, so one registration that wakes several clients
    // lets only one of them use a once-only token.
    memoryEntry found;
    {
      std::lock_guard lk(bkt.lock);
      if (auto it = bkt.tokenLookupTable.find(token); it != bkt.tokenLookupTable.end()) found = it->second;
    }
    if (!found.info) {
      klog::Warnln(kTag, "bkt", index, deviceID,
                   "wait over, retry get from memory cache failed (this is almost impossible)");
      // Being woken does not guarantee an entry, since gc may have removed an expired one in
      // between.
      co_return errs.WaitTokenFailed;
    }
    if (Error e = co_await useOnce(bkt, token, found)) {
      klog::Warnln(kTag, "bkt", index, deviceID, "wait over", e);
      co_return e;
    }
    entry = found.info;
  } else {
    entry = std::get<std::shared_ptr<cachedTokenInfo>>(got.value());
  }

  // A valid token opens only the device it was made for. This check covers both ways of getting
  // the entry, from tryGet directly and after a wait.
  if (entry->URLParams->GetDeviceID() != deviceID) {
    klog::Warnln(kTag, "bkt", index, deviceID, "wait over, illegal use of other device token");
    co_return errs.IllegalDevice;
  }
  klog::Infoln(kTag, "bkt", index, deviceID, "success");
  co_return entry->URLParams;
}

// Sends no SELECT, as PING depends on no database. Both a failed round trip and an error reply are
// returned as the failure.
net::awaitable<Error> urlTokenCache::Ping() {
  if (!pool()) co_return TokenCacheErrors().RedisUnavailable;
  std::shared_ptr<RedisLink> link = sharedLink();
  const std::string_view ping[] = {"PING"};
  const std::span<const std::string_view> batch[] = {ping};
  auto r = co_await link->Exec(batch);
  countRoundTrip(r);
  if (!r.ok()) co_return r.error();
  if (!r.value()[0].ok()) co_return r.value()[0].error();
  co_return Error();
}

net::awaitable<size_t> urlTokenCache::MemoryEntries() {
  size_t n = 0;
  // Buckets are locked one after another, so under load the sum is an approximation and not a
  // snapshot of one moment.
  for (auto& bkt : memBuckets) {
    std::lock_guard lk(bkt.lock);
    n += bkt.tokenLookupTable.size();
  }
  co_return n;
}

net::awaitable<void> urlTokenCache::gc() {
  klog::Infoln("[urlTokenCache]gc", "start");
  net::Timer timer(co_await asio::this_coro::executor);
  std::vector<std::string> expired;
  // Tested once per pass, so a stop takes effect only after the current pass and its pause.
  while (!stopped.load()) {
    auto now = TimestampUtil::ConvertTimeToUTCTimestamp(opt_.Now());
    size_t removed = 0;
    for (auto& bkt : memBuckets) {
      // Without a usable clock reading nothing is removed; the loop still pauses and tries again.
      if (!now.ok()) break;
      if (opt_.CleanUpMode == Options::CleanUp::kExpiryIndex) {
        // Spares the lock for buckets with nothing to do: with an earliest expiry of 1000 the
        // bucket is skipped at 1000 and cleaned at 1001. An entry added just after this test is
        // left for the next pass.
        if (bkt.earliestExpiry.load() >= now.value()) continue;  // nothing has expired here
        std::lock_guard lk(bkt.lock);
        auto& index = bkt.expiryIndex;
        while (!index.empty() && index.top().first < now.value()) {
          // A token's expiry is part of the token: whatever entry it has now expires with it.
          removed += bkt.tokenLookupTable.erase(index.top().second);
          index.pop();
        }
        // Stored under the lock that putEntry's callers hold, so a lower value set by a new entry
        // cannot be overwritten. The maximum marks an empty index and makes later passes skip the
        // bucket.
        bkt.earliestExpiry.store(index.empty() ? std::numeric_limits<int64_t>::max() : index.top().first);
        continue;
      }
      // The other mode scans the whole table. Tokens are collected first and erased under a second
      // lock, because erasing inside the range loop would invalidate its iterator. A token that
      // has gone in between simply counts 0.
      expired.clear();
      {
        std::lock_guard lk(bkt.lock);
        for (const auto& [token, entry] : bkt.tokenLookupTable) {
          if (entry.info->URLExpireTimestamp < now.value()) expired.push_back(token);
        }
      }
      if (expired.empty()) continue;
      std::lock_guard lk(bkt.lock);
      for (const auto& token : expired) removed += bkt.tokenLookupTable.erase(token);
    }
    if (removed > 0) metrics::ShortTokenEntriesRemoved(static_cast<int64_t>(removed));
    if (removed > 0) klog::Infoln("[urlTokenCache]gc", removed, "expired tokens have been deleted");
    timer.expires_after(kCleanUpPause);
    co_await timer.async_wait(net::kNoThrow);
  }
}

urlTokenCache& URLTokenCache() {
  // Created on first use with default options and never destroyed, so the reference stays valid
  // until the process ends. Until Start gives it a pool, token calls return RedisUnavailable.
  static auto* cache = new std::shared_ptr<urlTokenCache>(urlTokenCache::New({}));
  return **cache;
}

}  // namespace korva::playurl
