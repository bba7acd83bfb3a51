// Helpers shared by the transport tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../common/log_capture.h"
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
using test_support::LogCapture;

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
