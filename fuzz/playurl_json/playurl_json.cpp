// Redis values (another node's cached request) and API request bodies. Whatever is
// read must write back to a text that reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "playurl/cached_token_info.h"

namespace {
template <class Rec>
void roundTrip(const nlohmann::json& j) {
  Rec r;
  if (korva::playurl::FromJSON(j, r)) return;
  const auto again = nlohmann::json::parse(korva::playurl::ToJSON(r).dump());
  Rec back;
  if (korva::playurl::FromJSON(again, back)) std::abort();
  if (korva::playurl::ToJSON(back) != korva::playurl::ToJSON(r)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva::playurl;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cachedTokenInfo entry;
  if (!ParseCachedTokenInfo(text, entry)) {
    cachedTokenInfo back;
    if (ParseCachedTokenInfo(ToJSON(entry).dump(), back)) std::abort();
    (void)back.URLParams->GetDeviceID();
    (void)back.URLParams->GetURLOnce();
  }
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  roundTrip<URLRequestParams>(j);
  roundTrip<LiveURLRequestParams>(j);
  roundTrip<VodURLRequestParams>(j);
  roundTrip<DownloadURLRequestParams>(j);
  roundTrip<TalkURLRequestParams>(j);
  return 0;
}
