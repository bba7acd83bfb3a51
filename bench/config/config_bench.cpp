// The cost of reading a signing-key record on every token check, with 1 to 8 threads
// reading at once: the record's per-thread copy (one load of its version, no shared
// write) beside a record behind a std::shared_mutex read lock (an atomic read-modify-
// write on one shared cache line per read), as the records were before they could change
// at run time. "Key_Copy" is the reader that takes a copy of one text (an allocation).
#include <benchmark/benchmark.h>

#include <shared_mutex>
#include <string>

#include "config/service_config.h"

namespace {

using korva::config::JWTKeyConfig;

const std::string kKey(43, 'k');  // a base64url HS256 secret's length

JWTKeyConfig& Record() {
  static JWTKeyConfig* r = [] {
    auto* k = new JWTKeyConfig();
    k->Set({kKey, kKey, kKey});
    return k;
  }();
  return *r;
}

// The read-locked form: a check reads KeyCurrent and KeyOld under the lock.
struct LockedKeys {
  mutable std::shared_mutex mu;
  JWTKeyConfig::Keys keys{kKey, kKey, kKey};
};
LockedKeys& Locked() {
  static LockedKeys* l = new LockedKeys();
  return *l;
}

void BM_KeyRead_PerThreadCopy(benchmark::State& state) {
  JWTKeyConfig& rec = Record();
  size_t n = 0;
  for (auto _ : state) {
    n += rec.Read([](const JWTKeyConfig::Keys& k) { return k.KeyCurrent.size() + k.KeyOld.size(); });
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_KeyRead_PerThreadCopy)->ThreadRange(1, 8)->UseRealTime();

void BM_KeyRead_SharedMutex(benchmark::State& state) {
  LockedKeys& l = Locked();
  size_t n = 0;
  for (auto _ : state) {
    std::shared_lock lk(l.mu);
    n += l.keys.KeyCurrent.size() + l.keys.KeyOld.size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_KeyRead_SharedMutex)->ThreadRange(1, 8)->UseRealTime();

void BM_Key_Copy(benchmark::State& state) {
  JWTKeyConfig& rec = Record();
  for (auto _ : state) {
    korva::crypto::Secret k = rec.KeyCurrent();
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_Key_Copy)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
