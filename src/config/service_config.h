// The one configuration record of the process, filled at start-up from the local YAML
// file (and, in remote mode, from the configuration center). Every component reads its
// settings here, under the YAML keys and field names of the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secret.h"
#include "logging/error.h"

namespace korva::config {

// A text setting that the configuration center may replace while serving tasks read it:
// read as a whole copy, written as a whole, under a lock of its own. These are read at
// start-up, per registration or per API call, never per message.
class SyncText {
 public:
  SyncText() = default;
  SyncText(std::string v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  SyncText(const char* v) : v_(v) {}             // NOLINT(google-explicit-constructor)
  SyncText(const SyncText&) = delete;
  SyncText& operator=(const SyncText&) = delete;
  SyncText& operator=(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
    return *this;
  }
  SyncText& operator=(const char* v) { return *this = std::string(v); }

  std::string Get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  operator std::string() const { return Get(); }  // NOLINT(google-explicit-constructor)
  bool empty() const {
    std::lock_guard lk(mu_);
    return v_.empty();
  }
  friend bool operator==(const SyncText& a, std::string_view b) {
    std::lock_guard lk(a.mu_);
    return a.v_ == b;
  }
  friend std::ostream& operator<<(std::ostream& os, const SyncText& t);

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// "%v" and "%s" of the logger's formats.
void AppendValue(std::string& out, const SyncText& t, bool plus);

// A secret setting that the configuration center may replace: read and written whole
// under a lock of its own, as a SyncText, held where core dumps leave it out, and never
// formatted (it cannot reach a log line by mistake).
class SyncSecret {
 public:
  SyncSecret() = default;
  SyncSecret(const SyncSecret&) = delete;
  SyncSecret& operator=(const SyncSecret&) = delete;
  SyncSecret& operator=(crypto::Secret v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
    return *this;
  }

  crypto::Secret Get() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return v_.empty();
  }
  friend bool operator==(const SyncSecret& a, std::string_view b) {
    std::lock_guard lk(a.mu_);
    return a.v_ == b;
  }

 private:
  mutable std::mutex mu_;
  crypto::Secret v_;
};

struct logConfig {
  std::atomic<int64_t> Level{0};  // followed at run time by the configuration monitor
  std::string Path;
  int64_t Size = 0;  // MiB
  // Rolled log files kept: at most this many files, and this many MiB in all, the oldest
  // deleted first; 0 keeps every file.
  int64_t MaxFiles = 100;
  int64_t MaxTotalMiB = 10240;
  // What clients can make the node log, KiB a second in all; 0: no bound.
  int64_t MaxRateKiB = 1024;
};

struct wsServerConfig {
  std::string ListeningIP;
  std::atomic<int64_t> ListeningPort{0};
  int64_t WsListeningPort = 0;
  std::string ExternaleIP;
  SyncText WanAddr;
  std::string LanAddr;
  std::vector<std::string> ListeningIPList;
  SyncText CertPath;
  SyncText KeyPath;
  SyncSecret KeyPassword;
};

struct zlmpServiceConfig {
  std::string ListeningIP;
  std::atomic<int64_t> ListeningPort{0};
  std::string ExternaleIP;
  std::string WanAddr;
  std::string LanAddr;
  std::vector<std::string> ListeningIPList;
  // Limits of the client-facing servers; 0 or less (a missing key): the built-in default.
  int64_t MaxPendingPerIP = 0;  // connections not yet handshaked, per source address (64)
  int64_t MaxPending = 0;       // the same in all (4096)
  int64_t MaxSessions = 0;      // sessions in all (total memory / 4 MiB)
  // The group of pictures a shared live puller keeps for viewers who join it started, in
  // KiB; 0 or less: none (a newcomer waits for the next I frame). Read as each puller starts.
  std::atomic<int64_t> GopCacheKiB{0};
};

struct httpConfig {
  std::string LanAddr;
  std::atomic<int64_t> Port{0};
  std::string CertPath;
  std::string KeyPath;
  crypto::Secret KeyPassword;
  // Connections the API serves at once; one more is closed at its accept. 0 or less: 1024.
  int64_t MaxConnections = 1024;
};

struct quibAgentConfig {
  std::string Sock;
};

struct AgentConfig {
  std::string Addr;
  int64_t Port = 0;
};

struct KOXConfig {
  SyncText Addr;
};
struct VOSKConfig {
  SyncText Addr;
};
struct QELConfig {
  SyncText Addr;
};

struct jwtConfig {
  crypto::Secret Secret;
};

// A signing key with its rotation state. The configuration center replaces the key texts
// while token checks read them on every connection. A reader must not pay a contended
// lock for that (a read lock is a write to one shared cache line), so each thread keeps
// its own copy of the three texts and a version number; a check costs one load of the
// version, and the writer's lock is taken by a thread only once after each change. The
// three texts are replaced together: a reader sees the old set or the new set.
class JWTKeyConfig {
 public:
  struct Keys {
    crypto::Secret Key;         // signs outgoing tokens
    crypto::Secret KeyCurrent;  // newest key; tried first when a token is checked
    crypto::Secret KeyOld;      // previous key; tried second
  };

  JWTKeyConfig();
  JWTKeyConfig(const JWTKeyConfig&) = delete;
  JWTKeyConfig& operator=(const JWTKeyConfig&) = delete;

  // Calls f(const Keys&) with the keys in force and returns what f returns. The texts are
  // this thread's copy: f must not keep a reference to them after it returns (and so must
  // not suspend a coroutine inside).
  template <class F>
  decltype(auto) Read(F&& f) const {
    if (Keys* k = pin()) {
      struct Unpin {
        const JWTKeyConfig* self;
        ~Unpin() { self->unpin(); }
      } unpin{this};
      return std::forward<F>(f)(std::as_const(*k));
    }
    const Keys copy = snapshot();  // this thread already reads this record further up
    return std::forward<F>(f)(copy);
  }

  Keys Get() const {
    return Read([](const Keys& k) { return k; });
  }
  crypto::Secret Key() const {
    return Read([](const Keys& k) { return k.Key; });
  }
  crypto::Secret KeyCurrent() const {
    return Read([](const Keys& k) { return k.KeyCurrent; });
  }
  crypto::Secret KeyOld() const {
    return Read([](const Keys& k) { return k.KeyOld; });
  }

  void Set(Keys k);
  // Replaces KeyCurrent and KeyOld, keeping Key.
  void SetCurrentAndOld(crypto::Secret current, crypto::Secret old);
  void SetKey(crypto::Secret key);
  // Key takes the value of KeyCurrent.
  void SetKeyToCurrent();

  int64_t effectiveTimestamp() const {
    std::shared_lock lk(updateLock);
    return effective_timestamp_;
  }
  void setEffectiveTimestamp(int64_t t) {
    std::unique_lock lk(updateLock);
    effective_timestamp_ = t;
  }
  // Under updateLock: when a switch is pending and its moment is earlier than `now`, moves
  // the moment to `now + pushed_ahead` and returns true.
  bool takeDueSwitch(int64_t now, int64_t pushed_ahead);

  std::atomic<int64_t> Expire{0};  // seconds; lifetime of tokens signed with Key

 private:
  Keys* pin() const;
  void unpin() const;
  Keys snapshot() const;

  const uint64_t id_;                 // never reused, so a thread's copy cannot be taken for another record's
  std::atomic<uint64_t> version_{1};  // bumped under mu_ on every change
  mutable std::mutex mu_;             // guards keys_
  Keys keys_;
  mutable std::shared_mutex updateLock;  // guards effective_timestamp_
  int64_t effective_timestamp_ = 0;
};

struct apolloConfig {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> Namespaces;
  std::string CacheDir;
  std::string MetaAddr;
};

struct redisConfig {
  std::string UserName;
  SyncSecret Password;
  SyncText Host;
  std::atomic<int64_t> Port{0};
  // Comma-separated host:port of the sentinels that follow the master; when set, the
  // master is the one they name MasterName, and Host and Port are not used.
  SyncText Sentinels;
  SyncText MasterName;
  SyncSecret SentinelPassword;  // AUTH on the sentinels
};

struct MQConfig {
  SyncText Addr;
  std::atomic<int64_t> Port{0};
  SyncText User;
  SyncSecret Password;
};

struct ServiceConfig {
  logConfig Log;
  std::string ConfigurationCenter;
  bool EnabelReportBandwidth = false;
  bool EnableUrlShortToken = false;
  wsServerConfig WsServerInfo;
  zlmpServiceConfig ZLMPService;
  httpConfig HttpInfo;
  int64_t TracePort = 0;
  std::string IDCID;
  std::string ISPOperator;
  quibAgentConfig QuibAgent;
  AgentConfig Agent;
  std::string PaasELBAddr;
  KOXConfig KoxAddr;
  VOSKConfig VOSKAddr;
  QELConfig QELAddr;
  jwtConfig JWT;
  JWTKeyConfig JWTKeyPaasStream;
  JWTKeyConfig JWTKeyInterface;
  apolloConfig Apollo;
  redisConfig Redis;
  MQConfig Rabbitmq;
  std::vector<std::string> HardwareAddrList;
};

// The process-wide record; created empty at process start, never released.
ServiceConfig& Global();

}  // namespace korva::config
