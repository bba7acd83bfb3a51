#include "logging/plain.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace korva::plog {

void Write(std::string text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  text.insert(0, prefix, n);
  if (text.back() != '\n') text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t w = ::write(2, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

void Exit(int status) { std::exit(status); }

}  // namespace korva::plog
