// Limits on what clients can hold before and after their handshake, shared by the
// client-facing servers (the ZLMP TCP server and the WebSocket server take the same
// objects).
//
// PendingConnLimiter: connections that have not completed a handshake, per source address
// and in all. A server asks admit(ip) at accept and closes the connection when it is
// refused; the ticket goes back at the accepted handshake or at close, whichever is first.
// SessionLimiter: sessions in all (each may hold up to 1.5 MiB of queued frames); a ticket per
// accepted handshake, back at close.
//
//   auto ticket = limiter.admit(ip);
//   if (!ticket.ok()) { ... close ... }
//   ... conn keeps std::move(ticket).value(); ticket.Release() once handshaked.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "logging/error.h"
#include "logging/log_limit.h"

namespace korva::config {
struct zlmpServiceConfig;
}

namespace korva::server {

inline constexpr int64_t kDefaultMaxPendingPerIP = 64;
inline constexpr int64_t kDefaultMaxPending = 4096;
// The default session cap: one session for every 4 MiB of the host's memory.
inline constexpr int64_t kMemoryPerSession = int64_t{4} << 20;

struct ConnLimits {
  int64_t MaxPendingPerIP = kDefaultMaxPendingPerIP;
  int64_t MaxPending = kDefaultMaxPending;
  int64_t MaxSessions = 0;
};
// The configured limits, each 0 or less replaced by its default.
ConnLimits ConnLimitsFromConfig(const config::zlmpServiceConfig& cfg);
// Total memory / 4 MiB (at least 1).
int64_t DefaultMaxSessions();

class connLimiter;

// Held while its slot is used; released once, by Release or at destruction.
class ConnTicket {
 public:
  ConnTicket() = default;
  ConnTicket(ConnTicket&& o) noexcept;
  ConnTicket& operator=(ConnTicket&& o) noexcept;
  ConnTicket(const ConnTicket&) = delete;
  ConnTicket& operator=(const ConnTicket&) = delete;
  ~ConnTicket() { Release(); }

  void Release();
  bool Held() const { return owner_ != nullptr; }

 private:
  friend class connLimiter;
  ConnTicket(connLimiter* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  connLimiter* owner_ = nullptr;
  std::string key_;
};

class connLimiter {
 public:
  virtual ~connLimiter() = default;

 protected:
  friend class ConnTicket;
  static ConnTicket makeTicket(connLimiter* owner, std::string key) {
    return ConnTicket(owner, std::move(key));
  }
  virtual void release(const std::string& key) = 0;
};

class PendingConnLimiter final : public connLimiter {
 public:
  PendingConnLimiter(int64_t maxPerIP, int64_t maxTotal);

  // A slot for a new connection from `ip` (the address without the port), or the reason
  // it is refused.
  Result<ConnTicket> admit(const std::string& ip);

  int64_t Pending() const;
  int64_t PendingFrom(const std::string& ip) const;
  int64_t MaxPerIP() const { return maxPerIP_; }
  int64_t MaxTotal() const { return maxTotal_; }
  // The refusal lines of every server that uses this limiter: one a second at most.
  logging::EverySecond& RefusalLog() { return refusalLog_; }

 private:
  void release(const std::string& ip) override;

  const int64_t maxPerIP_;
  const int64_t maxTotal_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> perIP_;
  int64_t total_ = 0;
  logging::EverySecond refusalLog_;
};

class SessionLimiter final : public connLimiter {
 public:
  explicit SessionLimiter(int64_t maxSessions);

  // A slot for an accepted handshake, or the refusal.
  Result<ConnTicket> admit();

  int64_t Sessions() const;
  int64_t Max() const { return max_; }
  // Whether a slot is free now (a later admit may still find none).
  bool Room() const { return Sessions() < max_; }
  // Whether `e` is admit's refusal.
  static bool IsFull(const Error& e);
  // Sessions ended so far (tickets given back).
  uint64_t Ended() const { return ended_.load(std::memory_order_relaxed); }
  logging::EverySecond& RefusalLog() { return refusalLog_; }

 private:
  void release(const std::string&) override;

  const int64_t max_;
  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::atomic<uint64_t> ended_{0};
  logging::EverySecond refusalLog_;
};

// The process's limiters, made on first use from the zlmp_service section of the
// configuration (loaded before any server starts) and never destroyed.
PendingConnLimiter& ProcessPendingConnLimiter();
SessionLimiter& ProcessSessionLimiter();

}  // namespace korva::server
