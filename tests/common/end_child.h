// Ends a helper process the tests started: SIGTERM, then SIGKILL when it has not gone
// within `grace` (a peer blocked on a connection must not hang the test at its end).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace korva::test_support {

inline void EndChild(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  while (::waitpid(pid, nullptr, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = 0;
}

}  // namespace korva::test_support
