// Play URLs (the inner URL of a stored request) and peer address texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "playurl/anonymous_ip.h"
#include "playurl/play_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva::playurl;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = ParseZlmpPlayUrl(text);
  // A parsed token is the tail of the URL, never more.
  if (u.ok() && text.substr(text.size() - u.value().Token.size()) != u.value().Token) std::abort();
  (void)ConvertIPAddrToAnonymousIPAddr(text);
  return 0;
}
