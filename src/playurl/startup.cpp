/*
 * Connects to Redis, directly or through sentinels, and hands the pool to the process-wide token
 * cache.
 */
#include "playurl/startup.h"

#include "config/service_config.h"
#include "playurl/redis_pool.h"
#include "playurl/redis_sentinel.h"
#include "playurl/url_token_cache.h"

namespace korva::playurl {

void StartShortTokenCache() {
  auto& cfg = config::Global();
  // Returning here leaves the cache without a pool, the state that VerifyToken and
  // GetTokenWithTimeout test first.
  if (!cfg.EnableUrlShortToken) return;
  const auto& r = cfg.Redis;
  auto pool = r.Sentinels.empty()
                  ? ConnectRedis(r.Host.Get(), r.Port.load(), r.UserName, r.Password.Get())
                  : ConnectRedisThroughSentinels(r.Sentinels.Get(), r.MasterName.Get(),
                                                 r.SentinelPassword.Get(), r.UserName, r.Password.Get());
  URLTokenCache().Start(std::move(pool));
}

}  // namespace korva::playurl
