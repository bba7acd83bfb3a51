/*
 * Connects Redis and hands the pool to the process-wide short-token cache, or leaves both
 * untouched when the configuration switch is off.
 */
#include "playurl/startup.h"

#include "config/service_config.h"
#include "playurl/redis_pool.h"
#include "playurl/url_token_cache.h"

namespace korva::playurl {

void StartShortTokenCache() {
  auto& cfg = config::Global();
  if (!cfg.EnableUrlShortToken) return;
  auto pool =
      ConnectRedis(cfg.Redis.Host.Get(), cfg.Redis.Port.load(), cfg.Redis.UserName, cfg.Redis.Password.Get());
  URLTokenCache().Start(std::move(pool));
}

}  // namespace korva::playurl
