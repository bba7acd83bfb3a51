// The one configuration record of the process, filled at start-up from the local YAML
// file (and, in remote mode, from the configuration center). Every component reads its
// settings here, under the YAML keys and field names of the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logging/error.h"

namespace korva::config {

struct logConfig {
  std::atomic<int64_t> Level{0};  // followed at run time by the configuration monitor
  std::string Path;
  int64_t Size = 0;  // MiB
};

struct wsServerConfig {
  std::string ListeningIP;
  int64_t ListeningPort = 0;
  int64_t WsListeningPort = 0;
  std::string ExternaleIP;
  std::string WanAddr;
  std::string LanAddr;
  std::vector<std::string> ListeningIPList;
  std::string CertPath;
  std::string KeyPath;
  std::string KeyPassword;
};

struct zlmpServiceConfig {
  std::string ListeningIP;
  int64_t ListeningPort = 0;
  std::string ExternaleIP;
  std::string WanAddr;
  std::string LanAddr;
  std::vector<std::string> ListeningIPList;
  // Limits of the client-facing servers; 0 or less (a missing key): the built-in default.
  int64_t MaxPendingPerIP = 0;  // connections not yet handshaked, per source address (64)
  int64_t MaxPending = 0;       // the same in all (4096)
  int64_t MaxSessions = 0;      // sessions in all (total memory / 4 MiB)
};

struct httpConfig {
  std::string LanAddr;
  int64_t Port = 0;
  std::string CertPath;
  std::string KeyPath;
  std::string KeyPassword;
};

struct quibAgentConfig {
  std::string Sock;
};

struct AgentConfig {
  std::string Addr;
  int64_t Port = 0;
};

struct KOXConfig {
  std::string Addr;
};
struct VOSKConfig {
  std::string Addr;
};
struct QELConfig {
  std::string Addr;
};

struct jwtConfig {
  std::string Secret;
};

// A signing key with its rotation state. The key texts may be replaced while other
// tasks read them, so they are read and written through the methods, under the lock.
class JWTKeyConfig {
 public:
  struct Keys {
    std::string Key;         // signs outgoing tokens
    std::string KeyCurrent;  // newest key; tried first when a token is checked
    std::string KeyOld;      // previous key; tried second
  };
  Keys Get() const {
    std::shared_lock lk(mu_);
    return keys_;
  }
  std::string Key() const {
    std::shared_lock lk(mu_);
    return keys_.Key;
  }
  std::string KeyCurrent() const {
    std::shared_lock lk(mu_);
    return keys_.KeyCurrent;
  }
  std::string KeyOld() const {
    std::shared_lock lk(mu_);
    return keys_.KeyOld;
  }
  void Set(Keys k) {
    std::unique_lock lk(mu_);
    keys_ = std::move(k);
  }
  void SetKey(std::string key) {
    std::unique_lock lk(mu_);
    keys_.Key = std::move(key);
  }

  int64_t effectiveTimestamp() const {
    std::shared_lock lk(updateLock);
    return effective_timestamp_;
  }
  void setEffectiveTimestamp(int64_t t) {
    std::unique_lock lk(updateLock);
    effective_timestamp_ = t;
  }

  std::atomic<int64_t> Expire{0};  // seconds; lifetime of tokens signed with Key

 private:
  mutable std::shared_mutex mu_;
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
  std::string Password;
  std::string Host;
  int64_t Port = 0;
};

struct MQConfig {
  std::string Addr;
  int64_t Port = 0;
  std::string User;
  std::string Password;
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
