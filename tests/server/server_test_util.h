// Helpers of the stream server tests: the play-stream keys and play tokens, and the ZLMP
// viewer (a scripted peer on loopback) and inner server (tests/common/scripted_zlmp.h).
#pragma once

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../common/free_port.h"
#include "../common/scripted_zlmp.h"
#include "../relay/relay_test_util.h"
#include "config/service_config.h"
#include "crypto/jwt.h"
#include "crypto/rsa_helper.h"
#include "metrics/metrics.h"
#include "zlmp/zlmp_message.h"

namespace korva::server::testing {

using relay::testing::Eventually;
using relay::testing::LogCapture;
using relay::testing::RunCo;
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

// No session's sending task runs and no puller exists in the process: what earlier tests
// started has ended (their last lines are logged, their memory given back).
inline bool NothingRunning() {
  std::istringstream lines(metrics::Render());
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("korva_sessions_open", 0) != 0 && l.rfind("korva_pullers_open", 0) != 0) continue;
    if (l.substr(l.rfind(' ') + 1) != "0") return false;
  }
  return true;
}

using test_support::FreePort;
using test_support::InnerLink;
using test_support::ScriptedInnerServer;
// A ZLMP client of a stream server; it reads all the time unless told otherwise.
using Client = test_support::ZLMPViewer;

}  // namespace korva::server::testing
