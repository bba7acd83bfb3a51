// The bodies of ZLMP messages: JSON records the service builds and reads, the binary
// bodies it passes through, and the packager that routes a received body to the
// owner's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/error.h"
#include "zlmp/zlmp_message.h"

namespace korva::zlmp {

struct ZLMPMessageHandshakeReq {
  std::string Mode;
  std::string StreamName;
  std::string Token;
  int64_t Role = 0;
  std::string PublicKey;
};

struct ZLMPMessageHandshakeResp {
  int64_t Result = 0;
  std::string PublicKey;
};

struct ZLMPMessageHeartbeatPing {
  int64_t Timeout = 0;
};

struct ZLMPMessageHeartbeatPong {
  int64_t Timeout = 0;
};

struct ZLMPMessageChangePlaySpeedReq {
  std::string Speed;
};

struct ZLMPMessageSkipTimeReq {
  std::string StartTime;  // decimal milliseconds since the Unix epoch, as the client sent it
};

struct ZLMPMessageEventNotify {
  int64_t Event = 0;
};

struct ZLMPMessagePlaybackStartReq {};

// Binary bodies are views of the reader's buffer, valid during the handler call only.
struct ZLMPMessageFrameData {
  std::span<const uint8_t> Frame;
};

struct ZLMPMessageMediaPassword {
  std::span<const uint8_t> Password;
};

// A handler gets the decoded record; it may move fields out of it.
template <class Record>
using callbackOnZLMPMessage = std::function<Error(Record&)>;

class ZLMPMessagePackager {
 public:
  // The handler table; each entry is unset until the owner fills it in, before the
  // first message is read.
  callbackOnZLMPMessage<ZLMPMessageHandshakeReq> HandleHandshakeReq;
  callbackOnZLMPMessage<ZLMPMessageHeartbeatPing> HandleHeartbeatPing;
  callbackOnZLMPMessage<ZLMPMessageChangePlaySpeedReq> HandleChangePlaySpeed;
  callbackOnZLMPMessage<ZLMPMessageSkipTimeReq> HandleSkipTime;
  callbackOnZLMPMessage<ZLMPMessageHandshakeResp> HandleHandshakeResp;
  callbackOnZLMPMessage<ZLMPMessageHeartbeatPong> HandleHeartbeatPong;
  callbackOnZLMPMessage<ZLMPMessageFrameData> HandleFrameData;
  callbackOnZLMPMessage<ZLMPMessageMediaPassword> HandleMediaPassword;
  callbackOnZLMPMessage<ZLMPMessagePlaybackStartReq> HandlePlaybackStartReq;

  // Compact JSON bodies with every key, in the wire's order. The header is the
  // caller's (BuildMessage).
  static Result<std::vector<uint8_t>> PackageHandshakeReq(std::string_view mode, std::string_view streamName,
                                                          std::string_view token, int64_t role,
                                                          std::string_view publicKey);
  static Result<std::vector<uint8_t>> PackageHandshakeResp(int64_t result, std::string_view publicKey);
  static Result<std::vector<uint8_t>> PackageHeartbeatPing(int64_t timeout);
  static Result<std::vector<uint8_t>> PackageHeartbeatPong(int64_t timeout);
  static Result<std::vector<uint8_t>> PackageEventNotify(int64_t event);

  // Reads the type and body length of a header of at least six bytes.
  static ZLMPMessageHeader ParseMessageHeader(std::span<const uint8_t> header);

  // Routes one received body (the message without its header) to its parse operation.
  Error ParseMessageBody(int64_t messageType, std::span<const uint8_t> body) const;

  // Each decodes its record (a decoding error comes back before any handler runs) and
  // calls the handler if set. Handshake response, heartbeat pong, skip time and media
  // password drop their handler's error: a failing handler there does not end the link.
  Error ParseHandshakeReq(std::span<const uint8_t> body) const;
  Error ParseHandshakeResp(std::span<const uint8_t> body) const;
  Error ParseHeartbeatPing(std::span<const uint8_t> body) const;
  Error ParseHeartbeatPong(std::span<const uint8_t> body) const;
  Error ParseChangeSpeedReq(std::span<const uint8_t> body) const;
  Error ParseSkipTimeReq(std::span<const uint8_t> body) const;
  Error ParsePlaybackStartReq(std::span<const uint8_t> body) const;
  Error ParseFrameData(std::span<const uint8_t> body) const;
  Error ParseMediaPassword(std::span<const uint8_t> body) const;
};

// Decoders of the JSON records, for peers of our own (tools, tests) that need the record
// itself. The rules are those of the Parse operations.
Result<ZLMPMessageHandshakeReq> DecodeHandshakeReq(std::span<const uint8_t> body);
Result<ZLMPMessageHandshakeResp> DecodeHandshakeResp(std::span<const uint8_t> body);
Result<ZLMPMessageHeartbeatPing> DecodeHeartbeatPing(std::span<const uint8_t> body);
Result<ZLMPMessageHeartbeatPong> DecodeHeartbeatPong(std::span<const uint8_t> body);
Result<ZLMPMessageChangePlaySpeedReq> DecodeChangePlaySpeedReq(std::span<const uint8_t> body);
Result<ZLMPMessageSkipTimeReq> DecodeSkipTimeReq(std::span<const uint8_t> body);
Result<ZLMPMessageEventNotify> DecodeEventNotify(std::span<const uint8_t> body);

}  // namespace korva::zlmp
