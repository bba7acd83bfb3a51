/*
 * Finds the master of a Redis deployment through its sentinels and keeps its address current while
 * the process runs. Find takes the first master a sentinel names that also answers ROLE as one,
 * and Follow then starts a thread that stays subscribed to +switch-master on one sentinel at a
 * time. That thread changes the address from two sources, the pushed messages and its own asks,
 * both ending in set(), which bumps the generation. Other threads share the address and status
 * with it under mu_, and Suspect reaches it through an atomic flag and an eventfd. The asking
 * state (askWanted_, answered_, lastAsk_) has no lock because the follower's thread alone uses it.
 */
#include "playurl/redis_sentinel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "logging/format.h"
#include "logging/logger.h"
#include "logging/plain.h"
#include "metrics/metrics.h"

namespace korva::playurl {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTag = "[RedisMaster]follow";
// After a whole round of sentinels without a subscription: they may all be restarting.
constexpr auto kRoundPause = std::chrono::seconds(1);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be a number from 1 to 65535: "6379" passes, while "6379x", "0", "65536" and
// an empty text are refused. `port` is written on success only.
bool parsePort(std::string_view text, int64_t& port) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return false;
  port = v;
  return true;
}

// "host:port" or "[v6]:port".
bool splitHostPort(std::string_view entry, std::string& host, int64_t& port) {
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:26379" is cut into
  // "[::1]" and "26379", and the brackets are then dropped to leave "::1".
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = entry.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || !parsePort(entry.substr(colon + 1), port)) return false;
  host.assign(h);
  return true;
}

bool isString(const RedisReply& r, std::string_view text) {
  return (r.kind == RedisReply::Kind::kString || r.kind == RedisReply::Kind::kStatus) && r.str == text;
}

// A push of the subscription: ["message", channel, payload] or ["pong", ""].
bool isPush(const RedisReply& r, std::string_view kind) {
  return r.kind == RedisReply::Kind::kArray && !r.elements.empty() && isString(r.elements[0], kind);
}

// The sentinels' connections: the master's time-outs, their own password, no user.
RedisPoolOptions sentinelOptions(const RedisSentinelOptions& o) {
  RedisPoolOptions s;
  s.Password = o.Password;
  s.ConnectTimeout = o.Master.ConnectTimeout;
  s.ReadWriteTimeout = o.Master.ReadWriteTimeout;
  s.KeepAlive = o.Master.KeepAlive;
  return s;
}

// Splits the address again, since the options hold the sentinels as text and Find can be given a
// list that did not go through ParseSentinels.
Result<std::unique_ptr<RedisConn>> dialSentinel(const RedisSentinelOptions& o, const std::string& sentinel) {
  std::string host;
  int64_t port = 0;
  if (!splitHostPort(sentinel, host, port)) return Error("not host:port");
  return DialRedis(sentinelOptions(o), host, port);
}

}  // namespace

// Blank entries are skipped, so "a:1, ,b:2," gives two addresses; a list of nothing but blanks is
// an error. The host and port parsed here serve only as a check: each entry is kept as written,
// IPv6 brackets included.
Result<std::vector<std::string>> ParseSentinels(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    std::string host;
    int64_t port = 0;
    if (!splitHostPort(entry, host, port)) return Errorf("invalid sentinel address %q (host:port)", entry);
    out.emplace_back(entry);
  }
  if (out.empty()) return Error("no sentinel address");
  return out;
}

RedisMaster::RedisMaster(RedisSentinelOptions options, std::string host, int64_t port)
    : opt_(std::move(options)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // generation_ starts at 1, so the address Find settled on is generation 1 and the first switch
  // makes it 2.
  address_ = Address{std::move(host), port, generation_.load()};
}

RedisMaster::~RedisMaster() {
  // Set before the wake-up, so that the thread sees it when poll returns. The eventfd is closed
  // only after the join, because the thread polls it until it ends.
  stopping_.store(true);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) close(wake_);
}

// Opens a connection for this one question. Its errors begin with the sentinel's name, which Find
// and its caller rely on to tell several failures apart.
Result<RedisMaster::Named> RedisMaster::askOne(const RedisSentinelOptions& o, const std::string& sentinel) {
  auto conn = dialSentinel(o, sentinel);
  if (!conn.ok()) return Errorf("%s: %v", sentinel, conn.error());
  const std::string_view cmd[] = {"SENTINEL", "get-master-addr-by-name", o.MasterName};
  auto r = conn.value()->Do(cmd);
  if (!r.ok()) return Errorf("%s: %v", sentinel, r.error());
  // A nil answer means this sentinel does not know the name, which is reported apart from an
  // answer of the wrong shape.
  if (r->kind == RedisReply::Kind::kNil) return Errorf("%s: no master named %s", sentinel, o.MasterName);
  Named named;
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2 ||
      r->elements[0].kind != RedisReply::Kind::kString || r->elements[0].str.empty() ||
      !parsePort(r->elements[1].str, named.Port)) {
    return Errorf("%s: unexpected answer to SENTINEL get-master-addr-by-name", sentinel);
  }
  named.Host = r->elements[0].str;
  return named;
}

namespace {

// Whether the server at host:port says it is the master (a sentinel may name one that is
// not yet, or no longer, one).
Error checkRole(const RedisSentinelOptions& o, const std::string& host, int64_t port) {
  auto conn = DialRedis(o.Master, host, port);
  if (!conn.ok()) return Errorf("master %s:%d: %v", host, port, conn.error());
  const std::string_view role[] = {"ROLE"};
  auto r = conn.value()->Do(role);
  if (!r.ok()) return Errorf("master %s:%d: %v", host, port, r.error());
  if (r->kind != RedisReply::Kind::kArray || r->elements.empty() || !isString(r->elements[0], "master")) {
    const std::string said = r->elements.empty() ? std::string("?") : r->elements[0].str;
    return Errorf("%s:%d is %s, not the master", host, port, said);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<RedisMaster>> RedisMaster::Find(RedisSentinelOptions options) {
  if (options.Sentinels.empty()) return Error("no sentinel address");
  std::string why;
  for (const std::string& sentinel : options.Sentinels) {
    auto named = askOne(options, sentinel);
    Error e = named.ok() ? checkRole(options, named->Host, named->Port) : named.error();
    if (!e) {
      // The constructor takes over the options, the list being walked included; that is fine only
      // because the loop ends with this return.
      Named at = std::move(named.value());
      return std::shared_ptr<RedisMaster>(new RedisMaster(std::move(options), std::move(at.Host), at.Port));
    }
    // askOne has already put the sentinel's name in its own errors; one from checkRole names just
    // the master, so the sentinel is added here.
    if (named.ok()) e = Errorf("%s: %v", sentinel, e);
    if (!why.empty()) why += "; ";
    why += e.text();
  }
  return Error(why);
}

void RedisMaster::Follow() {
  // Without an eventfd the thread could be neither woken nor stopped promptly, so none is started
  // and the address stays as Find left it.
  if (thread_.joinable() || wake_ < 0) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "korva-sentinel");
    run();
  });
}

RedisMaster::Address RedisMaster::Current() const {
  std::lock_guard lk(mu_);
  return address_;
}

void RedisMaster::Suspect() {
  // One wake-up serves a burst of failures: the first caller sets the flag and writes, and the
  // others return until the thread clears it.
  if (suspected_.exchange(true)) return;  // a wake-up is on its way
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

// The caller holds mu_, so the address and the subscription fields belong to the same moment.
RedisMaster::Status RedisMaster::statusLocked() const {
  return Status{address_, subscribedTo_, subscriptions_};
}

RedisMaster::Status RedisMaster::Now() const {
  std::lock_guard lk(mu_);
  return statusLocked();
}

// An empty name records that the subscription ended and leaves the count alone, so the count tells
// a new subscription from the previous one even on the same sentinel.
void RedisMaster::setSubscribed(std::string sentinel) {
  {
    std::lock_guard lk(mu_);
    if (!sentinel.empty()) ++subscriptions_;
    subscribedTo_ = std::move(sentinel);
  }
  changed_.notify_all();
}

void RedisMaster::set(const std::string& host, int64_t port, const char* why) {
  Address from;
  {
    std::lock_guard lk(mu_);
    // The same switch can arrive twice, pushed by the subscription and found by ask(). The second
    // finds the address already in place and must not bump the generation, which would make good
    // connections look outdated.
    if (address_.Host == host && address_.Port == port) return;
    from = address_;
    address_.Host = host;
    address_.Port = port;
    // fetch_add returns the value before the addition, hence the + 1. Bumping under mu_ keeps the
    // pair whole: whoever sees the new generation and then calls Current() gets the new address
    // with it.
    address_.Generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  changed_.notify_all();
  metrics::CountRedisMasterSwitch();
  klog::Warnf("%s master %s moved from %s:%d to %s:%d (%s)", kTag, opt_.MasterName, from.Host, from.Port,
              host, port, why);
}

// Tries each sentinel at most once, wrapping around: with three of them and answered_ at 2 the
// order is 2, 0, 1. If none names a confirmed master, the address stays as it is.
void RedisMaster::ask() {
  const Address now = Current();
  const size_t n = opt_.Sentinels.size();
  for (size_t i = 0; i < n && !stopping_.load(); ++i) {
    // From the one that answered last: a stalled sentinel costs its time-out once, not at
    // every ask.
    const size_t at = (answered_ + i) % n;
    const std::string& sentinel = opt_.Sentinels[at];
    auto named = askOne(opt_, sentinel);
    if (!named.ok()) continue;  // the next one may know
    // Noted before the role check: what counts here is that the sentinel responds, even if the
    // master it names is then refused.
    answered_ = at;
    if (named->Host == now.Host && named->Port == now.Port) break;  // where it was
    if (Error e = checkRole(opt_, named->Host, named->Port)) {
      uint64_t skipped = 0;
      if (failLog_.Allow(skipped)) klog::Warnln(kTag, sentinel, e);
      // This sentinel may be behind on a failover, so the next one is asked rather than moving to
      // a server that does not claim to be the master.
      continue;
    }
    set(named->Host, named->Port, "named by a sentinel");
    break;
  }
  // A Suspect that came during the ask is not lost: its write leaves the eventfd readable, and the
  // next poll sets askWanted_ again.
  askWanted_ = false;
  // Taken at the end, so the pause runs in full after an ask that was itself slow.
  lastAsk_ = Clock::now();
}

void RedisMaster::waitAndAsk(int fd, Clock::time_point until, bool& readable) {
  readable = false;
  for (;;) {
    const auto now = Clock::now();
    // A wanted ask waits for the pause: with AskPause at 250 ms, a suspicion 100 ms after the last
    // ask is served 150 ms later. lastAsk_ starts at the clock's epoch.
    if (askWanted_ && now >= lastAsk_ + opt_.AskPause) {
      ask();
      continue;
    }
    if (now >= until || stopping_.load()) return;
    auto deadline = until;
    if (askWanted_) deadline = std::min(deadline, lastAsk_ + opt_.AskPause);
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once and the
    // loop spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t n = fd >= 0 ? 2 : 1;
    if (poll(fds, n, static_cast<int>(std::max<int64_t>(ms, 1))) < 0) continue;  // EINTR
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!read(wake_, &count, sizeof count);
      // A Suspect that falls between the read and this store writes nothing, but askWanted_, set
      // just below, covers it.
      suspected_.store(false);  // after the read: a Suspect from now on wakes us again
      if (stopping_.load()) return;
      askWanted_ = true;
    }
    // Any event counts, a hang-up or an error too, so that the caller goes on to read and does not
    // wait on a dead connection.
    if (n == 2 && fds[1].revents != 0) {
      readable = true;
      return;
    }
  }
}

Error RedisMaster::listen(RedisConn& conn) {
  const std::string_view ping[] = {"PING"};
  auto pingDue = Clock::now() + opt_.PingEvery;
  std::optional<Clock::time_point> pingSent;
  for (;;) {
    for (;;) {
      // Everything already buffered is handled before waiting: poll watches the socket only and
      // would not report a message that has been read from it.
      auto m = conn.Buffered();
      if (!m.ok()) return m.error();
      if (!m.value()) break;
      const RedisReply& r = *m.value();
      if (isPush(r, "pong")) {
        pingSent.reset();
      } else if (isPush(r, "message") && r.elements.size() == 3 &&
                 isString(r.elements[1], "+switch-master")) {
        // "<name> <old host> <old port> <new host> <new port>"
        std::vector<std::string_view> words;
        std::string_view rest = r.elements[2].str;
        while (!rest.empty()) {
          const size_t sp = rest.find(' ');
          if (sp != 0) words.push_back(rest.substr(0, sp));
          rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
        int64_t port = 0;
        if (words.size() == 5 && words[0] == opt_.MasterName && parsePort(words[4], port))
          set(std::string(words[3]), port, "+switch-master");
      }
    }
    if (stopping_.load()) return {};
    const auto now = Clock::now();
    if (pingSent && now - *pingSent >= opt_.Master.ReadWriteTimeout) return Error("no answer to PING");
    if (!pingSent && now >= pingDue) {
      if (Error e = conn.Send(ping)) return e;
      pingSent = now;
      // Counted from the sending, not from the answer: with PingEvery at 1000 ms, a PING sent at
      // 1000 and answered at 1010 is followed by the next at 2000.
      pingDue = now + opt_.PingEvery;
    }
    bool readable = false;
    waitAndAsk(conn.Fd(), pingSent ? *pingSent + opt_.Master.ReadWriteTimeout : pingDue, readable);
    if (readable) {
      if (Error e = conn.Read()) return e;
    }
  }
}

void RedisMaster::run() {
  const size_t n = opt_.Sentinels.size();
  size_t next = 0;
  size_t failed = 0;
  while (!stopping_.load()) {
    // Moves on at every attempt, so after a subscription ends the next sentinel is tried before
    // the same one again.
    const std::string& sentinel = opt_.Sentinels[next++ % n];
    auto conn = dialSentinel(opt_, sentinel);
    if (conn.ok()) {
      // The confirmation is read here: from then on no switch goes by unseen.
      const std::string_view subscribe[] = {"SUBSCRIBE", "+switch-master"};
      // A failed SUBSCRIBE turns `conn` into that error, so it shares the handling of a failed
      // dial below.
      if (auto r = conn.value()->Do(subscribe); !r.ok()) conn = r.error();
    }
    if (!conn.ok()) {
      uint64_t skipped = 0;
      if (failLog_.Allow(skipped)) klog::Warnln(kTag, "cannot subscribe on", sentinel, conn.error());
      bool readable = false;
      // Pauses once per full round of consecutive failures: with three sentinels, after the third,
      // sixth and so on. Waiting through waitAndAsk keeps suspicions served and lets the
      // destructor cut the pause short.
      if (++failed % n == 0) waitAndAsk(-1, Clock::now() + kRoundPause, readable);
      continue;
    }
    failed = 0;
    setSubscribed(sentinel);
    klog::Infoln(kTag, "subscribed to +switch-master on", sentinel);
    ask();  // a switch while nothing was subscribed
    const Error e = listen(*conn.value());
    setSubscribed("");
    if (!stopping_.load()) klog::Warnln(kTag, "the subscription on", sentinel, "ended,", e);
  }
}

std::shared_ptr<RedisPool> ConnectRedisThroughSentinels(const std::string& sentinels,
                                                        const std::string& masterName,
                                                        const crypto::Secret& sentinelPassword,
                                                        const std::string& userName,
                                                        const crypto::Secret& password) {
  auto list = ParseSentinels(sentinels);
  if (!list.ok()) plog::Fatalf("ping redis failed, error: redis.sentinels %s: %v", sentinels, list.error());
  if (masterName.empty())
    plog::Fatalf("ping redis failed, error: redis.master_name is empty (redis.sentinels is set)");
  RedisSentinelOptions o;
  o.Sentinels = std::move(list.value());
  o.MasterName = masterName;
  o.Password = sentinelPassword;
  o.Master.UserName = userName;
  o.Master.Password = password;
  // Find gets a copy, as o.Master is needed again below for the pool's options.
  auto master = RedisMaster::Find(o);
  if (!master.ok())
    plog::Fatalf("ping redis failed, error: redis sentinels of %s: %v", masterName, master.error());
  const RedisMaster::Address at = master.value()->Current();
  RedisPoolOptions po = o.Master;
  po.Host = at.Host;
  po.Port = at.Port;
  // The pool is handed the follower itself besides the starting address, so it can learn of later
  // switches.
  po.Master = master.value();
  auto pool = RedisPool::New(std::move(po));
  {
    auto first = pool->Get();
    if (!first.ok())
      plog::Fatalf("ping redis failed, error: redis %s:%d: %v", at.Host, at.Port, first.error());
  }  // its connection stays idle in the pool
  // Started last, once a first connection has succeeded: the start-up failures above end the
  // process before the follower's thread exists.
  master.value()->Follow();
  plog::Printf("[redis] master %s at %s:%d, followed through the sentinels %s", masterName, at.Host, at.Port,
               sentinels);
  return pool;
}

}  // namespace korva::playurl
