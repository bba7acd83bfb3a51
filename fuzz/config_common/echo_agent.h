// A local agent for the configuration targets, on a Unix socket of its own: it answers
// every decryption request with the values as they were sent, as the development agent
// does for values that are not encrypted. One thread for the process, started at the
// first use.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace korva::fuzzing {

inline void serveOne(int fd) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    line.append(buf, static_cast<size_t>(n));
  }
  nlohmann::json answer;
  try {
    const auto req = nlohmann::json::parse(line.substr(0, line.find('\n')));
    answer = {{"method", req.at("method")}, {"id", req.at("id")}};
    answer["result"]["fields"] = req.at("params").at("fields");
  } catch (const nlohmann::json::exception&) {
    answer = {{"method", ""}, {"id", ""}, {"error", {{"code", -32700}, {"message", "parse error"}}}};
  }
  const std::string out = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The socket's path.
inline const std::string& EchoAgent() {
  static const std::string path = [] {
    std::string p = "/tmp/korva-fuzz-agent-" + std::to_string(::getpid()) + ".sock";
    ::unlink(p.c_str());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.data(), p.size());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
      std::abort();
    }
    std::thread([s] {
      for (;;) {
        const int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        serveOne(c);
        ::close(c);
      }
    }).detach();
    std::atexit([] { ::unlink(EchoAgent().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace korva::fuzzing
