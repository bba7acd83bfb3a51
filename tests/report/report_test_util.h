// Helpers of the report tests: the dev agent as a real HTTP peer, the logger captured,
// RFC 3339 read back.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/end_child.h"
#include "../common/free_port.h"
#include "../common/log_capture.h"
#include "config/service_config.h"
#include "logging/logger.h"
#include "net/async.h"

extern char** environ;

namespace korva::report::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every test program runs in a zone eight hours east of UTC, set before any thread
// starts, so that the local RFC 3339 texts are known.
inline const bool kZoneSet = [] {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  return true;
}();

// The process io_context on four threads, for the whole test program.
inline net::asio::io_context& TestContext() {
  net::StartIoThreads(4);
  return net::IoContext();
}

// Runs the coroutine made by `f` on the test context and waits for it.
template <class F>
auto RunCo(F f) {
  return net::asio::co_spawn(TestContext(), std::move(f), net::asio::use_future).get();
}

inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline fs::path TestDir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("korva-report-test-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("korva-report-test-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return dir;
}

using test_support::FreePort;

// tools/korva-dev-agent with its HTTP half on 127.0.0.1:port, every request appended to
// a JSON-lines file.
class DevAgent {
 public:
  DevAgent(int port, std::string key, std::vector<std::string> extra = {}) : port_(port) {
    static int serial = 0;
    std::string tag = std::to_string(port) + "-" + std::to_string(++serial);
    requests_ = TestDir() / ("requests-" + tag + ".jsonl");
    stderr_ = TestDir() / ("agent-" + tag + ".log");
    const char* src = std::getenv("KORVA_SOURCE_DIR");
    std::string agent = std::string(src ? src : ".") + "/tools/korva-dev-agent/korva-dev-agent";
    std::vector<std::string> args = {
        "/usr/bin/python3", agent,          "--http",     "127.0.0.1:" + std::to_string(port),
        "--jwt-key",        std::move(key), "--requests", requests_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the dev agent";
      pid_ = 0;
      return;
    }
    if (!Eventually([&] { return ReadFile(stderr_).find("HTTP API") != std::string::npos; })) {
      ADD_FAILURE() << "dev agent did not start: " << ReadFile(stderr_);
    }
  }
  ~DevAgent() { Stop(); }
  DevAgent(const DevAgent&) = delete;
  DevAgent& operator=(const DevAgent&) = delete;

  void Stop() { test_support::EndChild(pid_); }

  int port() const { return port_; }

  // Every request so far, in arrival order.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    // Whole lines only: the agent may be writing the last one now.
    std::string text = ReadFile(requests_);
    text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  std::vector<Json> WaitRequests(size_t n,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    Eventually([&] { return Requests().size() >= n; }, limit);
    return Requests();
  }

 private:
  int port_;
  pid_t pid_ = 0;
  fs::path requests_;
  fs::path stderr_;
};

// Points the process logger at the test directory and reads back what it wrote.
using test_support::LogCapture;

// Reads "2026-12-20T04:15:30+08:00" (or "...Z") back to Unix seconds; -1 if malformed.
inline int64_t ParseRFC3339(const std::string& s) {
  int y, mo, d, h, mi, sec, n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
    return -1;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  int64_t t = timegm(&tm);
  std::string zone = s.substr(19);
  if (zone == "Z") return t;
  int oh, om;
  char sign;
  if (zone.size() != 6 || std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &oh, &om) != 3) return -1;
  int64_t off = oh * 3600 + om * 60;
  return sign == '+' ? t - off : sign == '-' ? t + off : -1;
}

// The keys of a JSON object in the order they were written.
inline std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The configuration a test agent expects: local mode on 127.0.0.1:port.
inline void PointConfigAt(int port, const std::string& key, int64_t expire = 120) {
  config::ServiceConfig& cfg = config::Global();
  cfg.Agent.Addr = "127.0.0.1";
  cfg.Agent.Port = port;
  cfg.JWTKeyInterface.Set({key, key, key});
  cfg.JWTKeyInterface.Expire = expire;
}

}  // namespace korva::report::testing
