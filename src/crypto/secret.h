// Decrypted secrets (signing keys, passwords) kept out of core dumps. Their bytes live on
// pages marked MADV_DONTDUMP, locked in memory when the limit allows, and wiped when freed.
// A Secret has no stream or log formatting: it is read only through view().
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace korva::crypto {

class Secret {
 public:
  Secret() = default;
  Secret(std::string_view v);                             // NOLINT(google-explicit-constructor)
  Secret(const char* v) : Secret(std::string_view(v)) {}  // NOLINT(google-explicit-constructor)
  // Copies and wipes the plain text it was made from.
  Secret(std::string&& v);                                       // NOLINT(google-explicit-constructor)
  Secret(const std::string& v) : Secret(std::string_view(v)) {}  // NOLINT(google-explicit-constructor)
  Secret(const Secret& o) : Secret(o.view()) {}
  Secret(Secret&& o) noexcept;
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  std::string_view view() const { return {data_ ? data_ : "", size_}; }
  // NUL-terminated, for C interfaces.
  const char* c_str() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const Secret& a, const Secret& b) { return a.view() == b.view(); }
  template <class T>
  requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const Secret& a, const T& b) { return a.view() == std::string_view(b); }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
};

// Raw bytes on the secret heap (wiped when freed), for containers of decrypted data.
void* SecretAllocate(size_t n);
void SecretFree(void* p, size_t n) noexcept;

template <class T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(SecretAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { SecretFree(p, n * sizeof(T)); }
  friend bool operator==(const SecretAllocator&, const SecretAllocator&) { return true; }
};

// A text on the secret heap. Short ones sit in the object itself (the short-string
// buffer): keep such an object off the stack, or wipe it (Wipe) before it goes.
using SecretString = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

// Overwrites what the last `n` bytes of stack below the caller held (parsers leave the
// texts they read in their frames). Call it right after the work that read a secret.
void WipeStackBelow(size_t n = 64 * 1024);

// Overwrites every byte `s` holds (its whole capacity, the short-string buffer included)
// in a way the compiler cannot drop, then empties it.
void Wipe(std::string& s);
void Wipe(void* p, size_t n);

// Makes OpenSSL keep private keys and MAC keys on its own pages left out of dumps. Once,
// before any key is loaded.
void KeepOpenSSLSecretsOutOfDumps();

// True when `p` lies on a page of the secret heap (for tests).
bool InSecretHeap(const void* p);

}  // namespace korva::crypto
