// A Redis master, its replica and three sentinels that watch it, each a private process
// on a loopback port of its own. The sentinels take the master for down 1 s after it
// stops answering and fail over to the replica.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis_test_util.h"

namespace korva::testing {

inline const std::string kSentinelMaster = "korva-test";

// A sentinel's configuration file in `dir` (it rewrites it as it learns), watching the
// masters named in `monitors` ("<name> <port> <quorum>" each), with `extra` lines.
inline std::string WriteSentinelConfig(const std::filesystem::path& dir, int port,
                                       const std::vector<std::string>& monitors,
                                       const std::string& extra = "") {
  const auto file = dir / ("sentinel-" + std::to_string(port) + ".conf");
  std::ofstream out(file);
  out << "dir " << dir.string() << "\n" << extra;
  for (const auto& m : monitors) {
    const std::string name = m.substr(0, m.find(' '));
    out << "sentinel monitor " << name << " 127.0.0.1 " << m.substr(m.find(' ') + 1) << "\n"
        << "sentinel down-after-milliseconds " << name << " 1000\n"
        << "sentinel failover-timeout " << name << " 3000\n";
  }
  return file.string() + " --sentinel";
}

// Until `pred()` holds (checked every 50 ms: what servers answer); false after `limit`.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korva-sentinel-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SentinelGroup {
 public:
  // The replica's copy of the data goes to the group's directory, not the test's.
  SentinelGroup()
      : master_("--dir " + dir_.Path().string() + " --repl-diskless-sync-delay 0"),
        replica_("--dir " + dir_.Path().string() + " --replicaof 127.0.0.1 " +
                 std::to_string(master_.Port())) {
    for (int i = 0; i < 3; ++i) sentinels_.push_back(std::make_unique<PrivateRedis>());
  }

  // Every process up, the replica in sync, and every sentinel knowing the replica and the
  // two others (what a failover needs): waited for on what the servers answer.
  bool Start() {
    if (dir_.Path().empty() || !master_.Start() || !replica_.Start()) return false;
    // Started after the replica's link is up, a sentinel finds it in the master's first answer.
    if (!WaitUntil([&] {
          return RedisCli(master_.Port(), "INFO replication").find("state=online") != std::string::npos;
        }))
      return false;
    const std::string watch = kSentinelMaster + " " + std::to_string(master_.Port()) + " 2";
    for (auto& s : sentinels_) {
      s->SetHead(WriteSentinelConfig(dir_.Path(), s->Port(), {watch}));
      if (!s->Start()) return false;
    }
    const std::string replica = "127.0.0.1:" + std::to_string(replica_.Port());
    for (auto& s : sentinels_) {
      const bool ready = WaitUntil([&] {
        return RedisCli(s->Port(), "SENTINEL ckquorum " + kSentinelMaster).starts_with("OK 3 ") &&
               RedisCli(s->Port(), "SENTINEL replicas " + kSentinelMaster).find(replica + "\n") !=
                   std::string::npos;
      });
      if (!ready) return false;
    }
    return true;
  }

  PrivateRedis& Master() { return master_; }
  PrivateRedis& Replica() { return replica_; }
  PrivateRedis& Sentinel(size_t i) { return *sentinels_[i]; }
  // "127.0.0.1:a,127.0.0.1:b,127.0.0.1:c"
  std::string Sentinels() const {
    std::string out;
    for (const auto& s : sentinels_) out += (out.empty() ? "" : ",") + s->Address();
    return out;
  }
  // Until the sentinel `i` names the server on `port` as the master.
  bool WaitNamed(size_t i, int port, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const std::string want = "127.0.0.1\n" + std::to_string(port);
    return WaitUntil(
        [&] {
          return RedisCli(sentinels_[i]->Port(), "SENTINEL get-master-addr-by-name " + kSentinelMaster) ==
                 want;
        },
        limit);
  }

 private:
  TempDir dir_;
  PrivateRedis master_;
  PrivateRedis replica_;
  std::vector<std::unique_ptr<PrivateRedis>> sentinels_;
};

}  // namespace korva::testing
