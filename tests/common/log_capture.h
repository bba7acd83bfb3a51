// The test programs' view of the process logger: points it at a fresh directory of the
// program's own (once) and reads back what was logged since a capture began.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "logging/logger.h"

namespace korva::test_support {

// Starts the process logger in a temporary directory removed at exit; the first call of the
// program chooses the directory, later ones do nothing.
inline void InitTestLog(const std::filesystem::path& dir = std::filesystem::temp_directory_path() /
                                                           ("korva-test-log-" + std::to_string(::getpid()))) {
  static bool once = [&dir] {
    static const std::filesystem::path d = dir;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    logging::Default().Init(0, d.string(), false, uint64_t{1} << 30);
    std::atexit([] { std::filesystem::remove_all(d); });
    return true;
  }();
  (void)once;
}

class LogCapture {
 public:
  LogCapture() {
    InitTestLog();
    start_ = Size();
  }

  // Everything logged since this capture began.
  std::string Text() {
    logging::Default().Release();
    const std::string file = logging::Default().CurrentFile();
    if (file.empty()) return {};
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    return start_ < all.size() ? all.substr(start_) : std::string();
  }

  size_t Count(const std::string& needle) {
    const std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }

  // Waits up to `limit` for `needle` to appear `times` times.
  bool WaitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(needle) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Count(needle) >= times;
  }

 private:
  size_t Size() {
    logging::Default().Release();
    const std::string file = logging::Default().CurrentFile();
    if (file.empty()) return 0;
    std::error_code ec;
    const auto s = std::filesystem::file_size(file, ec);
    return ec ? 0 : s;
  }
  size_t start_ = 0;
};

}  // namespace korva::test_support
