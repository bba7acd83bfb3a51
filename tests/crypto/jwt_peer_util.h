// Runs PyJWT (jwt_peer.py) as an independent peer of our JWT codec.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "crypto/hmac.h"

namespace korva::testing {

struct PeerResult {
  int status = -1;  // exit status of the peer
  std::string out;
};

inline std::string JwtPeerScript() {
  const char* src = std::getenv("KORVA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/crypto/jwt_peer.py";
}

// `args` are passed on the command line (hex keys and algorithm names only); `input`
// goes to the peer's standard input through a private file.
inline PeerResult RunJwtPeer(const std::string& args, std::string_view input) {
  char path[] = "/tmp/korva-jwt-peer-XXXXXX";
  const int fd = mkstemp(path);
  PeerResult r;
  if (fd < 0) return r;
  {
    std::ofstream f(path, std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  close(fd);
  const std::string cmd = "/usr/bin/python3 " + JwtPeerScript() + " " + args + " < " + path;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  unlink(path);
  return r;
}

inline std::string Hex(std::string_view key) {
  return crypto::HexLower(key);
}

// A token PyJWT signs; empty on failure.
inline std::string PeerEncode(const std::string& alg, std::string_view key, const std::string& claimsJSON) {
  auto r = RunJwtPeer("encode " + alg + " '" + Hex(key) + "'", claimsJSON);
  return r.status == 0 ? r.out : std::string();
}

}  // namespace korva::testing
