// The remote-configuration tests' peers as real processes: tools/korva-dev-agent (the
// agent's decrypt socket) and tools/korva-config-center (the configuration center's HTTP
// interface and its control port), both on loopback or a Unix socket of their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/end_child.h"

// Starts helper programs with fork and exec and ties each one's life to a C++ object. Child owns
// the process and the pipe from its output; DevAgent and ConfigCenter each hold a Child, and their
// constructors return only once the program has shown that it is up, the first by its socket file,
// the second by two lines of output. Control commands then go over a new TCP connection each, not
// through the pipe. A TempDir whose files a process uses should be declared before it, so that it
// is destroyed after it.
extern char** environ;

namespace korva::config::testing {

namespace fs = std::filesystem;

// Without KORVA_SOURCE_DIR the tools are looked up under the current directory, so the tests must
// then run from the source root.
inline fs::path SourceDir() {
  const char* d = std::getenv("KORVA_SOURCE_DIR");
  return d ? fs::path(d) : fs::current_path();
}

// A fresh directory under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel test programs apart, the counter the objects within one:
    // korva-remote-4242-1, then korva-remote-4242-2.
    static int seq = 0;
    path_ = fs::temp_directory_path() /
            ("korva-remote-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    // An earlier process with the same id may have left its directory behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A child process whose standard output the test reads line by line; SIGTERM (then
// SIGKILL) when destroyed.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int out[2];
    // Close-on-exec drops both pipe ends in the child at execve; the copy that dup2 puts on
    // descriptor 1 lacks the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Taken before the fork: if the parent dies before prctl takes effect, no death signal comes,
    // and the child notices by its changed parent id.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The child ends with the test program, also when that one crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      ::execve(cargv[0], cargv.data(), environ);
      ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, read reports end of output once the child's side is
    // gone.
    stdout_ = out[0];
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // May run twice, by hand and then from the destructor; the -1 keeps the descriptor from being
  // closed again.
  void Stop() {
    test_support::EndChild(pid_);
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  // The next line of output, or "" when none came within `limit`.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // One deadline for the whole call, so output arriving in pieces does not extend the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A single read can bring several lines; the rest stays in buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[512];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // At end of output an unfinished last line is not returned.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

// tools/korva-dev-agent on a Unix socket: decrypts ENC(<base64>) values, passes others.
class DevAgent {
 public:
  explicit DevAgent(const TempDir& dir, std::vector<std::string> extra = {}) : sock_(dir / "agent.sock") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (SourceDir() / "tools/korva-dev-agent/korva-dev-agent").string(),
                                     "--sock", sock_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
    // Waits up to 500 x 10 ms, about 5 seconds, for the socket file.
    for (int i = 0; i < 500 && !fs::exists(sock_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(sock_)) throw std::runtime_error("korva-dev-agent did not start");
  }
  const std::string& sock() const { return sock_; }

 private:
  std::string sock_;
  std::unique_ptr<Child> child_;
};

// tools/korva-config-center serving `file` on a free loopback port.
class ConfigCenter {
 public:
  // Port 0 lets the system choose, so the real address is read from the output; a fixed `listen`
  // lets a test restart the center on the same address.
  ConfigCenter(const std::string& file, double hold, const std::string& listen = "127.0.0.1:0") {
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (SourceDir() / "tools/korva-config-center/korva-config-center").string(),
        "--listen", listen, "--hold", std::to_string(hold), file});
    addr_ = After(child_->ReadLine(), "listening ");
    control_ = After(child_->ReadLine(), "control ");
  }
  const std::string& addr() const { return addr_; }

  // One command on the control port; returns its answer line.
  std::string Command(const std::string& line) {
    auto colon = control_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(control_.substr(colon + 1))));
    ::inet_pton(AF_INET, control_.substr(0, colon).c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return "error: connect";
    }
    std::string req = line + "\n";
    (void)!::write(fd, req.data(), req.size());
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    return answer;
  }
  std::string Set(const std::string& ns, const std::string& key, const std::string& value) {
    return Command("set " + ns + " " + key + " " + value);
  }
  void Stop() { child_->Stop(); }

 private:
  static std::string After(const std::string& line, const std::string& prefix) {
    // An empty line, from a timeout or an early exit, fails here too; child_ is already set, so
    // the throw still ends the process.
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("korva-config-center did not start: " + line);
    return line.substr(prefix.size());
  }
  std::unique_ptr<Child> child_;
  std::string addr_, control_;
};

// Replaces the old content; the temporary stream is flushed and closed before the function
// returns.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace korva::config::testing
