// A ZLMP message: a six-byte header (type, u16 big-endian; body length, u32
// big-endian) followed by the body. No magic, no terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "logging/error.h"

namespace korva::zlmp {

inline constexpr size_t kZLMPHeaderSize = 6;

// Buffer lengths of the two kinds of readers: the largest message each accepts.
inline constexpr size_t kZLMPClientReaderBufSize = 2048;
inline constexpr size_t kZLMPPullerReaderBufSize = 1048576 + kZLMPHeaderSize;

// Message types that the service names. The unnamed codes it relays or forwards are
// handled by number.
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ = 0x0001;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_HANDSHAKE_RES = 0x0002;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO = 0x0003;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_FRAME_DATA = 0x0102;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD = 0x0103;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED = 0x0201;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_SKIP_TIME = 0x0205;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME = 0x0209;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_PLAYBACK_START = 0x020B;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_TALK_START = 0x020C;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES = 0x020D;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_TALK_STOP = 0x020E;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES = 0x020F;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP = 0x0306;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_EVENT_MAX_PLAY_DURATION_REACHED = 0x0312;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_HEARTBEAT_PING = 0x0401;
inline constexpr uint16_t ZLMP_MESSAGE_TYPE_HEARTBEAT_PONG = 0x0402;

// Event notifications occupy this range of codes.
inline constexpr uint16_t kZLMPEventTypeFirst = 0x0301;
inline constexpr uint16_t kZLMPEventTypeLast = 0x0311;

struct ZLMPMessageHeader {
  uint16_t type = 0;
  uint32_t bodyLength = 0;
};

// `p` holds at least kZLMPHeaderSize bytes.
ZLMPMessageHeader ParseMessageHeader(const uint8_t* p);
void PutMessageHeader(uint8_t* p, uint16_t type, uint32_t bodyLength);

// Writes the whole message (header and body) at the start of `out` and returns its
// size; fails without writing when `out` is too short or the body does not fit the
// 32-bit length. Allocates nothing.
Result<size_t> BuildMessageInto(std::span<uint8_t> out, uint16_t type, std::span<const uint8_t> body);
// The same into a buffer of its own.
Result<std::vector<uint8_t>> BuildMessage(uint16_t type, std::span<const uint8_t> body);

}  // namespace korva::zlmp
