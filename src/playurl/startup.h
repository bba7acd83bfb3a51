// The short-token cache's part of process start-up.
#pragma once

namespace korva::playurl {

// With enable_url_short_token set: connects the Redis pool from the redis.* settings,
// to the master the sentinels name when redis.sentinels is set (a failure of the first
// connection ends the process with status 1) and starts the
// process-wide cache with it. Otherwise nothing: no Redis connection is made and the
// cache answers "redis unavaliable". Call once, on the main thread, before the servers
// start.
void StartShortTokenCache();

}  // namespace korva::playurl
