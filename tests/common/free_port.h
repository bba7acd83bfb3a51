// A loopback TCP port that nobody listens on right now, for tests that start a listener.
//
// Drawn outside the kernel's ephemeral range: a port bound to 0 and closed again comes from
// that range, where the kernel may give it to the next outgoing connection (any test's, to
// Redis say) before the listener binds it. And claimed with a lock file that this process
// holds until it ends, in the folder the Python tests' free_port uses, so that no other test
// process on the host is given it meanwhile.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace korva::test_support {

inline bool PortBindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline uint16_t FreePort() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // The larger side of the ephemeral range.
  int from = 10000, to = low;
  if (65536 - (high + 1) > to - from) from = high + 1, to = 65536;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const std::string dir = "/tmp/korva-test-ports";
  ::mkdir(dir.c_str(), 0777);
  for (int i = 0; i < 1000; ++i) {
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(from, to - 1)(rng));
    if (!PortBindable(port)) continue;
    const int lock = ::open((dir + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR, 0666);
    if (lock < 0) return port;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return port;  // held (never closed) until the process ends
    ::close(lock);
  }
  return 0;
}

}  // namespace korva::test_support
