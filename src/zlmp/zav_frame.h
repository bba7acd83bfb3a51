// ZAV media frames, the body of every frame-data message: a 17-byte header, extension
// records, then the frame data up to the end of the body. The relay only checks a
// frame and learns its type; it never changes it.
#pragma once

#include <cstdint>
#include <span>

namespace korva::zlmp {

inline constexpr uint8_t ZAV_FRAME_TYPE_AUDIO = 0xF9;
inline constexpr uint8_t ZAV_FRAME_TYPE_I = 0xFA;
inline constexpr uint8_t ZAV_FRAME_TYPE_P = 0xFB;

inline constexpr size_t kZAVHeaderSize = 17;

struct ZAVFrame {
  uint32_t FrameType = 0;
  std::span<const uint8_t> Data;  // inside the message body, not a copy
  uint32_t Length = 0;
  uint64_t Timestamp = 0;
};

// Values of the three extension records the encoder writes, in wire order; 0 when the
// record is absent. The relay carries them and gives them no meaning.
struct ZAVMediaInfo {
  uint32_t Flags = 0;  // bit 0: a 0x10 record was read
  uint32_t Ext10Byte = 0;
  uint32_t Ext10Value = 0;  // the 16-bit value times 10
  uint32_t Ext10Scale = 0;  // 1000, beside it
  uint32_t Ext10Word1 = 0;
  uint32_t Ext10Word2 = 0;
  uint32_t Ext11Byte1 = 0;
  uint32_t Ext11Byte2 = 0;
  uint32_t Ext11Byte3 = 0;
  uint32_t Ext11Byte4 = 0;
  uint32_t Ext12Value = 0;
};

inline constexpr uint32_t kZAVMediaInfoFlagExt10 = 1;

// The 0x10 extension record an I frame carries: the codec, the frame rate, width and height.
inline constexpr size_t kZAVIFrameExtSize = 9;
// Its codec byte, as our own peers write and read it.
inline constexpr uint8_t kZAVCodecNone = 0;  // filler data, nothing to decode
inline constexpr uint8_t kZAVCodecH264 = 1;  // Annex B access units
inline constexpr uint8_t kZAVCodecH265 = 2;

// For peers of our own that write frames (the simulated inner server, tests); the relay
// itself never writes one. Writes at `out` the ZAV header of a frame of `dataLength`
// bytes and, for an I frame, its 0x10 record; returns the bytes written (kZAVHeaderSize,
// plus kZAVIFrameExtSize for an I frame), after which the data follows.
size_t PutFrameHeader(uint8_t* out, uint8_t frameType, uint32_t dataLength, uint64_t timestamp,
                      uint16_t fps = 25, uint16_t width = 1920, uint16_t height = 1080,
                      uint8_t codec = kZAVCodecNone);

class ZAVCodec {
 public:
  // Fills both records from the frame and returns its length field, or -1 when the
  // frame is refused (logged; the records are then partly filled). Reads nothing
  // outside `frame`.
  static int32_t UnpackFrame(std::span<const uint8_t> frame, ZAVFrame* zavFrame, ZAVMediaInfo* mediaInfo);
  static bool CheckFrameValid(const ZAVFrame* zavFrame, const ZAVMediaInfo* mediaInfo);
};

}  // namespace korva::zlmp
