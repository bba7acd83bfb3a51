// Runs tools/zlmp-source as a child process on a loopback port: the inner server the
// puller tests pull from. Commands go to its standard input; its record file tells what
// the puller sent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korva::relay::testing {

// Owns the child, both pipe ends and the record file. The constructor returns only once the child
// has announced its address, so Addr() is ready for use at once.
class SourceProcess {
 public:
  explicit SourceProcess(std::vector<std::string> args) {
    static int seq = 0;
    // Process id and counter keep the files of parallel test programs and of several sources in
    // one program apart.
    record_ = std::filesystem::temp_directory_path() /
              ("korva-zlmp-source-" + std::to_string(::getpid()) + "-" + std::to_string(++seq) + ".jsonl");
    std::filesystem::remove(record_);
    const char* bin = std::getenv("KORVA_BIN_DIR");
    const std::string exe = std::string(bin ? bin : "build/bin") + "/zlmp-source";
    std::vector<std::string> argv = {exe,         "--listen", "127.0.0.1:0", "--record", record_.string(),
                                     "--threads", "2"};
    argv.insert(argv.end(), args.begin(), args.end());

    ::signal(SIGPIPE, SIG_IGN);  // a source that died must fail a test, not end the program
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other children; the copies dup2 makes on 0 and
    // 1 lose the flag and stay open in this one.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> cargv;
    // The pointers lead into argv's strings, so argv must not change before the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + exe);
    }
    // The parent drops its copies of the child's ends below. With out[1] still open here, a dead
    // child would never show as end of file and ReadLine would wait out its limit.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    const std::string first = ReadLine(std::chrono::seconds(20));
    const std::string prefix = "listening ";
    if (first.rfind(prefix, 0) != 0) throw std::runtime_error("zlmp-source did not start: " + first);
    addr_ = first.substr(prefix.size());
  }

  ~SourceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Up to about two seconds (200 times 10 ms) to end by itself; after that it is killed and
      // reaped with a blocking wait.
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          // Zero marks the child as reaped, so the SIGKILL below cannot hit a process id that is
          // no longer ours.
          pid_ = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::close(stdin_);
    ::close(stdout_);
    std::filesystem::remove(record_);
  }

  // A copy would signal the same child and close the same descriptors a second time.
  SourceProcess(const SourceProcess&) = delete;
  SourceProcess& operator=(const SourceProcess&) = delete;

  const std::string& Addr() const { return addr_; }

  // Sends one control command and returns its answer line ("ok ..." or "error ...").
  std::string Command(const std::string& cmd) {
    const std::string line = cmd + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    // Other output lines before the answer are skipped, each wait having its own 20 seconds. An
    // empty result means a timeout, a closed pipe or a blank line.
    for (;;) {
      std::string l = ReadLine(std::chrono::seconds(20));
      if (l.empty() || l.rfind("ok ", 0) == 0 || l.rfind("error", 0) == 0) return l;
    }
  }

  // Every record line written so far.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions turns a line still being written into a discarded value;
      // contains() is false for it, so Received and Events pass over it.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }

  // Records of received messages of one type.
  std::vector<nlohmann::json> Received(int64_t type) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.contains("type") && r["type"] == type) out.push_back(r);
    }
    return out;
  }

  size_t Events(const std::string& event) const {
    size_t n = 0;
    for (auto& r : Records()) n += r.contains("event") && r["event"] == event ? 1 : 0;
    return n;
  }

 private:
  std::string ReadLine(std::chrono::milliseconds limit) {
    // One deadline for the whole line, however many reads it takes.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char tmp[4096];
      const ssize_t n = ::read(stdout_, tmp, sizeof tmp);
      if (n <= 0) return {};
      // Bytes after the newline wait in buf_ for the next call: reading "a\nb\n" returns "a" and
      // keeps "b\n".
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
  std::string addr_;
  std::filesystem::path record_;
};

}  // namespace korva::relay::testing
