// Short tokens from clients and from the API: parse, then check the signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "playurl/short_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva::playurl;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto info = ShortPlayTokenParser{}.ParseToken(token);
  if (info.ok()) {
    (void)ShortTokenSignatureMatches(info.value(), "fuzz-key");
    (void)ShortTokenSignatureMatches(info.value(), "");
  }
  return 0;
}
