#include "logging/plain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace korva::plog {
namespace {

std::atomic<int> g_handlerRuns{0};

// Threads failing at the same moment end the process with the status of a failure, and no
// exit handler runs (they would tear down what the other threads still use).
[[noreturn]] void FailTogether() {
  std::atexit([] { std::fprintf(stderr, "exit handlers run %d\n", ++g_handlerRuns); });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&go, i] {
      while (!go.load()) {
      }
      Fatal("listener ", i, " gone");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::abort();  // not reached
}

TEST(PlainTest, ThreadsFailingAtOnceEndTheProcessOnce) {
  EXPECT_EXIT(FailTogether(), ::testing::ExitedWithCode(1), "^([^\n]*gone\n)+$");
}

}  // namespace
}  // namespace korva::plog
