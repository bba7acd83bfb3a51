// The Redis master that the sentinels name, followed through failovers.
//
// One object for the process's Redis (the pool's, shared by every link): the address the
// pool and the links dial, with a generation number bumped at every change, so that a
// connection made to the master of before is told apart and left. A thread of its own
// follows the sentinels: subscribed to +switch-master on one of them (on the next one when
// that connection drops or stops answering its PINGs), and asking them again for the
// master whenever a connection to it fails or it answers READONLY. Find, WaitFor and the
// destructor block (start-up, tests); Current, Generation and Suspect may be called from
// an io thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/secret.h"
#include "logging/error.h"
#include "logging/log_limit.h"
#include "playurl/redis_pool.h"

namespace korva::playurl {

struct RedisSentinelOptions {
  std::vector<std::string> Sentinels;  // host:port, asked in this order
  std::string MasterName;
  crypto::Secret Password;  // AUTH on the sentinels
  // User, password and time-outs of the master's connections (the ROLE check); the
  // sentinels' connections take the same time-outs.
  RedisPoolOptions Master;
  std::chrono::milliseconds AskPause{250};  // the least time between two asks after errors
  std::chrono::milliseconds PingEvery{
      1000};  // the subscription's sentinel must answer within the read time-out
};

// "a:1, b:2" as {"a:1", "b:2"}; an entry without a host or a valid port is an error naming it.
Result<std::vector<std::string>> ParseSentinels(std::string_view text);

class RedisMaster {
 public:
  struct Address {
    std::string Host;
    int64_t Port = 0;
    uint64_t Generation = 0;
    bool operator==(const Address&) const = default;
  };
  struct Status {
    Address Master;
    std::string SubscribedTo;    // the sentinel of the +switch-master subscription; empty: none
    uint64_t Subscriptions = 0;  // made so far
  };

  // Asks the sentinels in turn for the master and checks with ROLE that it is one. The
  // error names what each sentinel answered.
  static Result<std::shared_ptr<RedisMaster>> Find(RedisSentinelOptions options);
  ~RedisMaster();  // stops following
  RedisMaster(const RedisMaster&) = delete;
  RedisMaster& operator=(const RedisMaster&) = delete;

  // Starts the thread that follows the sentinels. Once.
  void Follow();

  Address Current() const;
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // A connection to the master failed, or it answered READONLY: the sentinels are asked
  // again (at once, then at most every AskPause). From any thread; never blocks.
  void Suspect();

  Status Now() const;
  // Waits until `pred(Status)` holds or `limit` has passed, and returns the last status
  // (tests: a switch, a new subscription).
  template <class Pred>
  Status WaitFor(Pred pred, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, limit, [&] { return pred(statusLocked()); });
    return statusLocked();
  }

 private:
  RedisMaster(RedisSentinelOptions options, std::string host, int64_t port);
  Status statusLocked() const;
  // The master one sentinel names, and an error when it does not answer as the master.
  struct Named {
    std::string Host;
    int64_t Port = 0;
  };
  static Result<Named> askOne(const RedisSentinelOptions& o, const std::string& sentinel);
  void set(const std::string& host, int64_t port, const char* why);
  void ask();
  void run();
  // Until the subscription on `sentinel` ends (its error) or the follower stops.
  Error listen(RedisConn& conn);
  // Waits for a wake-up or `until`; asks the sentinels when that was wanted and is due.
  void waitAndAsk(int fd, std::chrono::steady_clock::time_point until, bool& readable);
  void setSubscribed(std::string sentinel);

  const RedisSentinelOptions opt_;
  mutable std::mutex mu_;  // over address_ and the status; short
  mutable std::condition_variable changed_;
  Address address_;
  std::string subscribedTo_;
  uint64_t subscriptions_ = 0;
  std::atomic<uint64_t> generation_{1};
  std::atomic<bool> suspected_{false};
  std::atomic<bool> stopping_{false};
  int wake_ = -1;  // eventfd: Suspect and the destructor wake the thread
  bool askWanted_ = false;
  size_t answered_ = 0;  // the sentinel that answered the last ask
  std::chrono::steady_clock::time_point lastAsk_{};
  logging::EverySecond failLog_;
  std::thread thread_;
};

// The pool of the master the sentinels name `masterName`, followed from then on; the
// user and password are the master's. When no sentinel names a master that answers as
// one, writes "ping redis failed, error: " and why with the plain logger and ends the
// process with status 1, as ConnectRedis does.
std::shared_ptr<RedisPool> ConnectRedisThroughSentinels(const std::string& sentinels,
                                                        const std::string& masterName,
                                                        const crypto::Secret& sentinelPassword,
                                                        const std::string& userName,
                                                        const crypto::Secret& password);

}  // namespace korva::playurl
