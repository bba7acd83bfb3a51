// Helpers of the stream server tests: the play-stream keys and play tokens, and a blocking
// ZLMP client over a loopback socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/free_port.h"
#include "../relay/relay_test_util.h"
#include "../relay/zlmp_source_process.h"
#include "config/service_config.h"
#include "crypto/jwt.h"
#include "crypto/rsa_helper.h"
#include "zlmp/zlmp_message.h"

namespace korva::server::testing {

using relay::testing::Eventually;
using relay::testing::LogCapture;
using relay::testing::RunCo;
using relay::testing::SourceProcess;
using relay::testing::TestContext;

inline constexpr const char* kKey = "server-test-key";

inline void SetPlayStreamKeys(const std::string& current, const std::string& old) {
  config::Global().JWTKeyPaasStream.Set({current, current, old});
}

// A live play token for device/channel, signed with `key`.
inline std::string PlayToken(const std::string& key, const std::string& device, int64_t channel,
                             const std::string& user, const std::string& inner, int64_t ttl = 600) {
  nlohmann::ordered_json c;
  c["device_id"] = device;
  c["channel_id"] = channel;
  c["user_id"] = user;
  c["access_mode"] = "zlmp";
  c["inner_addr"] = inner;
  c["tenant_id"] = "t1";
  c["stream_type"] = 0;
  c["expire_time"] = static_cast<int64_t>(std::time(nullptr)) + ttl;
  return crypto::JwtSignHS256(key, c).value();
}

using test_support::FreePort;

struct Message {
  uint16_t type = 0;
  std::string body;
};

// A blocking ZLMP client; every read has a deadline.
class Client {
 public:
  // `from`: the loopback address to connect from (127.0.0.2, ...), for limits per address.
  explicit Client(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) throw std::runtime_error("bind");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Client() { Close(); }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(uint16_t type, const std::string& body) {
    std::string m(6, '\0');
    zlmp::PutMessageHeader(reinterpret_cast<uint8_t*>(m.data()), type, static_cast<uint32_t>(body.size()));
    m += body;
    (void)!::send(fd_, m.data(), m.size(), MSG_NOSIGNAL);
  }

  // Whether the server answers a ping now (an open connection that reads).
  bool Pings() {
    Send(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PING, "{\"timeout\":1}");
    return ReadUntil(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PONG, std::chrono::milliseconds(5000));
  }

  void Handshake(const std::string& mode, const std::string& device, const std::string& token) {
    nlohmann::json j = {{"mode", mode}, {"stream_name", device}, {"token", token}, {"role", 0}, {"public_key", ""}};
    Send(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ, j.dump());
  }

  // The next message; nothing when the connection ended or the deadline passed.
  std::optional<Message> Read(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    if (!Fill(6, end)) return std::nullopt;
    const auto h = zlmp::ParseMessageHeader(reinterpret_cast<const uint8_t*>(buf_.data()));
    if (!Fill(6 + h.bodyLength, end)) return std::nullopt;
    Message m{h.type, buf_.substr(6, h.bodyLength)};
    buf_.erase(0, 6 + h.bodyLength);
    return m;
  }

  // Reads until a message of `type`; false when the connection ends first.
  bool ReadUntil(uint16_t type, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto m = Read(left);
      if (!m) return false;
      if (m->type == type) return true;
    }
  }

  // True when the peer closes within `limit` (messages before the close are skipped).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (eof_) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      buf_.clear();
      (void)Fill(buf_.size() + 1, end);
    }
  }

 private:
  bool Fill(size_t n, std::chrono::steady_clock::time_point end) {
    while (buf_.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[65536];
      const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(r));
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace korva::server::testing
