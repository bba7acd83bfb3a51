/*
 * Counts connections that still await a handshake and sessions that have passed it, and refuses
 * new ones at the limits. A successful admit raises the counts under the limiter's mutex and
 * returns a ConnTicket pointing back to that limiter; giving the ticket back calls release, which
 * lowers them again. The pointer is raw, so a limiter must outlive its tickets.
 */
#include "server/conn_limiter.h"

#include <unistd.h>

#include <algorithm>

#include "config/service_config.h"
#include "metrics/metrics.h"

namespace korva::server {

namespace {

const Error& ErrTooManyPendingFromAddr() {
  static const Error e("too many connections without a handshake from one address");
  return e;
}
const Error& ErrTooManyPending() {
  static const Error e("too many connections without a handshake");
  return e;
}
const Error& ErrTooManySessions() {
  static const Error e("too many sessions");
  return e;
}

}  // namespace

// The match is by text, so a copy of the refusal matches too; the wording must stay different from
// that of the other refusals.
bool SessionLimiter::IsFull(const Error& e) {
  return e.text() == ErrTooManySessions().text();
}

int64_t DefaultMaxSessions() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 1;
  // With 8 GiB in pages of 4096 bytes: 2,097,152 * 4096 / 4 MiB = 2048 sessions. The product is
  // taken in 64 bits.
  return std::max<int64_t>(1, static_cast<int64_t>(pages) * pageSize / kMemoryPerSession);
}

ConnLimits ConnLimitsFromConfig(const config::zlmpServiceConfig& cfg) {
  ConnLimits l;
  if (cfg.MaxPendingPerIP > 0) l.MaxPendingPerIP = cfg.MaxPendingPerIP;
  if (cfg.MaxPending > 0) l.MaxPending = cfg.MaxPending;
  l.MaxSessions = cfg.MaxSessions > 0 ? cfg.MaxSessions : DefaultMaxSessions();
  return l;
}

ConnTicket::ConnTicket(ConnTicket&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) {
  // Without an owner the moved-from ticket releases nothing when it is destroyed, so the slot goes
  // back once.
  o.owner_ = nullptr;
}

ConnTicket& ConnTicket::operator=(ConnTicket&& o) noexcept {
  if (this != &o) {
    // A slot this ticket already holds goes back before the new one replaces it.
    Release();
    owner_ = o.owner_;
    key_ = std::move(o.key_);
    o.owner_ = nullptr;
  }
  return *this;
}

void ConnTicket::Release() {
  if (!owner_) return;
  connLimiter* o = owner_;
  // Cleared before the call, so a second Release or the destructor finds nothing to give back.
  owner_ = nullptr;
  o->release(key_);
}

// ---------------------------------------------------------------------------------------

PendingConnLimiter::PendingConnLimiter(int64_t maxPerIP, int64_t maxTotal)
    : maxPerIP_(maxPerIP), maxTotal_(maxTotal) {}

Result<ConnTicket> PendingConnLimiter::admit(const std::string& ip) {
  std::lock_guard g(mu_);
  if (total_ >= maxTotal_) {
    metrics::CountViewerConnection(false);
    return ErrTooManyPending();
  }
  auto it = perIP_.find(ip);
  // Looked up without inserting, so a refused address leaves no entry. With a limit of 64, a count
  // of 63 admits and 64 refuses.
  if ((it == perIP_.end() ? 0 : it->second) >= maxPerIP_) {
    metrics::CountViewerConnection(false);
    return ErrTooManyPendingFromAddr();
  }
  if (it == perIP_.end()) it = perIP_.emplace(ip, 0).first;
  ++it->second;
  ++total_;
  metrics::CountViewerConnection(true);
  metrics::ConnectionsWithoutHandshake(1);
  return makeTicket(this, ip);
}

void PendingConnLimiter::release(const std::string& ip) {
  std::lock_guard g(mu_);
  auto it = perIP_.find(ip);
  if (it == perIP_.end()) return;
  --total_;
  metrics::ConnectionsWithoutHandshake(-1);
  // An address with no pending connection left loses its entry, so the map does not keep past
  // addresses.
  if (--it->second <= 0) perIP_.erase(it);
}

int64_t PendingConnLimiter::Pending() const {
  std::lock_guard g(mu_);
  return total_;
}

int64_t PendingConnLimiter::PendingFrom(const std::string& ip) const {
  std::lock_guard g(mu_);
  auto it = perIP_.find(ip);
  return it == perIP_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------

SessionLimiter::SessionLimiter(int64_t maxSessions) : max_(maxSessions) {}

Result<ConnTicket> SessionLimiter::admit() {
  std::lock_guard g(mu_);
  if (count_ >= max_) return ErrTooManySessions();
  ++count_;
  return makeTicket(this, {});
}

void SessionLimiter::release(const std::string&) {
  {
    std::lock_guard g(mu_);
    --count_;
  }
  // Relaxed order is enough for a plain tally that guards no other data.
  ended_.fetch_add(1, std::memory_order_relaxed);
}

int64_t SessionLimiter::Sessions() const {
  std::lock_guard g(mu_);
  return count_;
}

// ---------------------------------------------------------------------------------------

PendingConnLimiter& ProcessPendingConnLimiter() {
  static auto* l = [] {
    const ConnLimits c = ConnLimitsFromConfig(config::Global().ZLMPService);
    return new PendingConnLimiter(c.MaxPendingPerIP, c.MaxPending);
  }();
  return *l;
}

SessionLimiter& ProcessSessionLimiter() {
  static auto* l = new SessionLimiter(ConnLimitsFromConfig(config::Global().ZLMPService).MaxSessions);
  return *l;
}

}  // namespace korva::server
