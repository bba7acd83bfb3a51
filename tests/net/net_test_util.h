// Helpers shared by the transport tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "net/async.h"

namespace korva::net::testing {

// Runs the coroutine made by `f` on `ex` and blocks the test thread until it ends.
template <class Executor, class F>
auto RunCo(const Executor& ex, F f) {
  return asio::co_spawn(ex, std::move(f), asio::use_future).get();
}

// The process io_context on four threads, started once for the whole test program.
inline asio::io_context& TestContext() {
  StartIoThreads(4);
  return IoContext();
}

// Points the process logger at a fresh directory and reads back what it wrote.
class LogCapture {
 public:
  LogCapture() {
    static bool once = [] {
      static std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("korva-net-log-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      logging::Default().Init(0, dir.string(), false, uint64_t{1} << 30);
      std::atexit([] { std::filesystem::remove_all(dir); });
      return true;
    }();
    (void)once;
    start_ = Size();
  }

  // Everything logged since this capture began.
  std::string Text() {
    logging::Default().Release();
    std::string file = logging::Default().CurrentFile();
    if (file.empty()) return {};
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    return start_ < all.size() ? all.substr(start_) : std::string();
  }

  size_t Count(const std::string& needle) {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }

  // Waits up to `limit` for `needle` to appear `times` times.
  bool WaitFor(const std::string& needle, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(needle) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Count(needle) >= times;
  }

 private:
  size_t Size() {
    logging::Default().Release();
    std::string file = logging::Default().CurrentFile();
    if (file.empty()) return 0;
    std::error_code ec;
    auto s = std::filesystem::file_size(file, ec);
    return ec ? 0 : s;
  }
  size_t start_ = 0;
};

// Polls `pred` until it holds or `limit` passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace korva::net::testing
