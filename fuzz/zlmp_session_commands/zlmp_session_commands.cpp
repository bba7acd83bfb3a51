// A client's byte stream as a session takes it: the client reader, each complete
// message's body decoded by the packager with the handlers a session sets, and what the
// session makes of the commands (the skip-time target and its local time, whether the
// message goes upstream).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "logging/logger.h"
#include "relay/zlmp_client_commands.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva;
  static const bool quiet = [] {
    logging::Default().SetLevel(logging::kFatal);
    return true;
  }();
  (void)quiet;
  auto reader = zlmp::NewZLMPMessageReader(zlmp::kZLMPClientReaderBufSize);
  auto& p = reader->zlmpMessagePackager;
  p.HandleHandshakeReq = [](zlmp::ZLMPMessageHandshakeReq&) { return Error(); };
  p.HandleHeartbeatPing = [](zlmp::ZLMPMessageHeartbeatPing&) { return Error(); };
  p.HandleChangePlaySpeed = [](zlmp::ZLMPMessageChangePlaySpeedReq&) { return Error(); };
  p.HandlePlaybackStartReq = [](zlmp::ZLMPMessagePlaybackStartReq&) { return Error(); };
  p.HandleSkipTime = [](zlmp::ZLMPMessageSkipTimeReq& r) {
    const relay::SkipTimeTarget t = relay::ReadSkipTime(r.StartTime);
    if (!t.unreadable.empty()) return Error();
    if (!t.tooEarly && relay::LocalTimeText(t.seconds).size() > 31) std::abort();
    // The target read back from its own decimal form lands on the same second.
    const relay::SkipTimeTarget again = relay::ReadSkipTime(std::to_string(t.seconds) + "000");
    if (t.seconds > -9223372036854775 && t.seconds < 9223372036854775 && again.seconds != t.seconds) {
      std::abort();
    }
    return Error();
  };
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    int64_t type = 0;
    std::span<const uint8_t> message;
    bool complete = false;
    if (reader->Next(rest, type, message, complete) || !complete) break;
    if (p.ParseMessageBody(type, message.subspan(zlmp::kZLMPHeaderSize))) break;
    (void)relay::IsRelayedClientMessageType(type);
  }
  return 0;
}
