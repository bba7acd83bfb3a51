#include "config/service_config.h"

#include <array>
#include <ostream>

namespace korva::config {

ServiceConfig& Global() {
  static ServiceConfig* config = new ServiceConfig();
  return *config;
}

std::ostream& operator<<(std::ostream& os, const SyncText& t) {
  return os << t.Get();
}

void AppendValue(std::string& out, const SyncText& t, bool /*plus*/) {
  out += t.Get();
}

namespace {

// One thread's copy of one key record. `pins` counts the Read calls of this thread that
// are using the copy now (a Read inside a Read); a pinned copy is never replaced.
struct KeyCacheEntry {
  uint64_t owner = 0;  // the record's id; 0: free
  uint64_t version = 0;
  int pins = 0;
  JWTKeyConfig::Keys keys;
};

// The process has two key records; a few entries more leave room for tests and tools.
struct KeyCache {
  std::array<KeyCacheEntry, 4> entries;
  size_t next = 0;  // the entry to reuse next
};

thread_local KeyCache t_keyCache;
std::atomic<uint64_t> g_nextKeyRecordId{1};

}  // namespace

JWTKeyConfig::JWTKeyConfig() : id_(g_nextKeyRecordId.fetch_add(1, std::memory_order_relaxed)) {}

JWTKeyConfig::Keys* JWTKeyConfig::pin() const {
  KeyCache& cache = t_keyCache;
  const uint64_t version = version_.load(std::memory_order_acquire);
  auto refresh = [this](KeyCacheEntry& e) {
    std::lock_guard lk(mu_);
    e.keys = keys_;
    e.version = version_.load(std::memory_order_relaxed);
  };
  for (KeyCacheEntry& e : cache.entries) {
    if (e.owner != id_) continue;
    if (e.version != version) {
      if (e.pins > 0) return nullptr;  // an outer Read uses it: the caller takes a copy
      refresh(e);
    }
    ++e.pins;
    return &e.keys;
  }
  for (size_t i = 0; i < cache.entries.size(); ++i) {
    const size_t at = (cache.next + i) % cache.entries.size();
    KeyCacheEntry& e = cache.entries[at];
    if (e.pins > 0) continue;
    cache.next = (at + 1) % cache.entries.size();
    e.owner = id_;
    refresh(e);
    ++e.pins;
    return &e.keys;
  }
  return nullptr;
}

void JWTKeyConfig::unpin() const {
  for (KeyCacheEntry& e : t_keyCache.entries) {
    if (e.owner == id_) {
      --e.pins;
      return;
    }
  }
}

JWTKeyConfig::Keys JWTKeyConfig::snapshot() const {
  std::lock_guard lk(mu_);
  return keys_;
}

void JWTKeyConfig::Set(Keys k) {
  std::lock_guard lk(mu_);
  keys_ = std::move(k);
  version_.fetch_add(1, std::memory_order_release);
}

void JWTKeyConfig::SetCurrentAndOld(crypto::Secret current, crypto::Secret old) {
  std::lock_guard lk(mu_);
  keys_.KeyCurrent = std::move(current);
  keys_.KeyOld = std::move(old);
  version_.fetch_add(1, std::memory_order_release);
}

void JWTKeyConfig::SetKey(crypto::Secret key) {
  std::lock_guard lk(mu_);
  keys_.Key = std::move(key);
  version_.fetch_add(1, std::memory_order_release);
}

void JWTKeyConfig::SetKeyToCurrent() {
  std::lock_guard lk(mu_);
  keys_.Key = keys_.KeyCurrent;
  version_.fetch_add(1, std::memory_order_release);
}

bool JWTKeyConfig::takeDueSwitch(int64_t now, int64_t pushed_ahead) {
  std::unique_lock lk(updateLock);
  if (effective_timestamp_ == 0 || effective_timestamp_ >= now) return false;
  effective_timestamp_ = now + pushed_ahead;
  return true;
}

}  // namespace korva::config
