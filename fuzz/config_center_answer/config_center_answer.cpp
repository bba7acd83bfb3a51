// A configuration center's answers: the input is read as a configuration read's answer and
// as a long poll's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/apollo_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva::config::apollo;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto loaded = DecodeConfigAnswer(body);
  if (loaded.ok()) {
    // Every value is kept as a text, so the backup written from it reads back the same.
    json obj = json::object();
    for (const auto& [k, v] : loaded->configurations) obj[k] = v;
    auto again = DecodeConfigurations(json::parse(DumpJSON(obj)));
    if (again != DecodeConfigurations(obj)) std::abort();
  } else if (loaded.error().text().empty()) {
    std::abort();
  }
  auto notes = DecodeNotifications(body);
  if (!notes.ok() && notes.error().text().empty()) std::abort();
  return 0;
}
