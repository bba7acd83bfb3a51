// A peer program of the tests (a Python server, say) run as a child process: it prints
// "listening HOST:PORT" as its first line once it accepts; it is ended with SIGTERM (then
// SIGKILL) when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "end_child.h"

extern char** environ;

namespace korva::test_support {

// A file of the source tree (KORVA_SOURCE_DIR, else the working directory).
inline std::string SourcePath(const std::string& relative) {
  const char* src = std::getenv("KORVA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/" + relative;
}

// Runs a shell command to its end: what it wrote, standard error included.
inline std::string RunCmd(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    const std::string first = ReadLine(std::chrono::seconds(20));
    const std::string prefix = "listening ";
    if (first.rfind(prefix, 0) != 0) throw std::runtime_error(argv[0] + " did not start: " + first);
    addr_ = first.substr(prefix.size());
  }
  ~PeerProcess() {
    EndChild(pid_, std::chrono::seconds(2));
    ::close(stdout_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::string& Addr() const { return addr_; }

 private:
  std::string ReadLine(std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c = 0;
      if (::read(stdout_, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = 0;
  int stdout_ = -1;
  std::string addr_;
};

}  // namespace korva::test_support
