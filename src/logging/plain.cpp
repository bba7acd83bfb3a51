#include "logging/plain.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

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

void Exit(int status) {
  // Two threads can fail at once (two listeners that cannot bind), and exit must run only
  // once: the exit handlers and static destructors are not safe to run twice or side by
  // side. A later caller gives the first a second to finish, then ends the process itself.
  static std::atomic<bool> exiting{false};
  if (exiting.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::_Exit(status);
  }
  std::exit(status);
}

}  // namespace korva::plog
