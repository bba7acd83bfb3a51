#include "crypto/secret.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <bitset>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace korva::crypto {
namespace {

// Secrets are few and small (a handful of keys and passwords, each thread's copy of the
// signing keys), and allocated when the configuration changes: a slot bitmap per chunk,
// searched first fit, is all the heap needs.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSlot = 32;
constexpr size_t kSlots = kChunk / kSlot;

struct Chunk {
  char* base = nullptr;
  size_t pages = 0;          // bytes mapped
  std::bitset<kSlots> used;  // a slot run per allocation (chunks of kChunk only)
  bool single = false;       // one allocation larger than a chunk
};

char* MapPages(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, n, MADV_DONTDUMP);
  (void)::mlock(p, n);  // best effort: keeps them out of swap where RLIMIT_MEMLOCK allows
  return static_cast<char*>(p);
}

class SecretHeap {
 public:
  char* Allocate(size_t n) {
    const size_t slots = (n + kSlot - 1) / kSlot;
    std::lock_guard g(mu_);
    if (slots > kSlots / 4) {
      const size_t bytes = (n + 4095) / 4096 * 4096;
      Chunk c;
      c.base = MapPages(bytes);
      c.pages = bytes;
      c.single = true;
      chunks_.push_back(c);
      return c.base;
    }
    for (Chunk& c : chunks_) {
      if (c.single) continue;
      if (char* p = take(c, slots)) return p;
    }
    Chunk c;
    c.base = MapPages(kChunk);
    c.pages = kChunk;
    chunks_.push_back(c);
    return take(chunks_.back(), slots);
  }

  void Free(char* p, size_t n) {
    Wipe(p, n);
    std::lock_guard g(mu_);
    for (size_t i = 0; i < chunks_.size(); ++i) {
      Chunk& c = chunks_[i];
      if (p < c.base || p >= c.base + c.pages) continue;
      if (c.single) {
        ::munlock(c.base, c.pages);
        ::munmap(c.base, c.pages);
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
      const size_t first = static_cast<size_t>(p - c.base) / kSlot;
      const size_t slots = (n + kSlot - 1) / kSlot;
      for (size_t s = first; s < first + slots; ++s) c.used.reset(s);
      return;
    }
  }

  bool Holds(const void* p) {
    const char* q = static_cast<const char*>(p);
    std::lock_guard g(mu_);
    for (const Chunk& c : chunks_) {
      if (q >= c.base && q < c.base + c.pages) return true;
    }
    return false;
  }

 private:
  static char* take(Chunk& c, size_t slots) {
    size_t run = 0;
    for (size_t s = 0; s < kSlots; ++s) {
      run = c.used.test(s) ? 0 : run + 1;
      if (run == slots) {
        const size_t first = s + 1 - slots;
        for (size_t t = first; t <= s; ++t) c.used.set(t);
        return c.base + first * kSlot;
      }
    }
    return nullptr;
  }

  std::mutex mu_;
  std::vector<Chunk> chunks_;
};

SecretHeap& Heap() {
  static auto* h = new SecretHeap();  // never destroyed: secrets may outlive static teardown
  return *h;
}

}  // namespace

Secret::Secret(std::string_view v) {
  if (v.empty()) return;
  data_ = Heap().Allocate(v.size() + 1);
  std::memcpy(data_, v.data(), v.size());
  data_[v.size()] = '\0';
  size_ = v.size();
}

Secret::Secret(std::string&& v) : Secret(std::string_view(v)) {
  Wipe(v);
}

Secret::Secret(Secret&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) *this = Secret(o);
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    release();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

Secret::~Secret() {
  release();
}

void Secret::release() noexcept {
  if (data_) Heap().Free(data_, size_ + 1);
  data_ = nullptr;
  size_ = 0;
}

void Wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

void Wipe(std::string& s) {
  Wipe(s.data(), s.capacity());
  s.clear();
}

void* SecretAllocate(size_t n) {
  return Heap().Allocate(n == 0 ? 1 : n);
}

void SecretFree(void* p, size_t n) noexcept {
  if (p) Heap().Free(static_cast<char*>(p), n == 0 ? 1 : n);
}

__attribute__((noinline)) void WipeStackBelow(size_t n) {
  // A variable-length array below this frame, overwritten so the compiler keeps it.
  char* area = static_cast<char*>(__builtin_alloca(n));
  OPENSSL_cleanse(area, n);
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

void KeepOpenSSLSecretsOutOfDumps() {
  // OpenSSL's secure heap is one mapping marked MADV_DONTDUMP (and locked where it may be):
  // private key numbers and HMAC keys are allocated there once it exists. 1 MiB holds the
  // TLS keys and every MAC key in use many times over.
  if (CRYPTO_secure_malloc_initialized()) return;
  (void)CRYPTO_secure_malloc_init(size_t{1} << 20, 32);
}

bool InSecretHeap(const void* p) {
  return Heap().Holds(p);
}

}  // namespace korva::crypto
