#include "logging/plain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "logging/logger.h"

namespace korva::plog {

namespace {

std::atomic<int> g_original{-1};

void writeAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

void KeepOriginalStderr() {
  if (g_original.load() >= 0) return;
  struct stat st {};
  if (::fstat(2, &st) != 0) return;
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return;  // /dev/null
  g_original.store(::fcntl(2, F_DUPFD_CLOEXEC, 3));
}

void WriteStderr(std::string_view text) {
  writeAll(2, text);
  if (const int fd = g_original.load(); fd >= 0) writeAll(fd, text);
}

void Write(std::string text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  text.insert(0, prefix, n);
  if (text.back() != '\n') text.push_back('\n');
  WriteStderr(text);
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
  logging::Default().Release();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korva::plog
