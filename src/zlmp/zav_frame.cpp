/*
 * Writes the header of a ZAV frame and takes a received frame apart again, with bounds checked
 * before the bytes are read. UnpackFrame reads the fixed header, walks the extension records
 * behind it through RecordSize, and ends in CheckFrameValid, which refuses a frame without data.
 * The codec keeps no state between calls, and the data it hands out is a view, so the caller's
 * buffer must outlive it.
 */
#include "zlmp/zav_frame.h"

#include <cstring>
#include <limits>

#include "logging/logger.h"
#include "zlmp/byte_order.h"

namespace korva::zlmp {
namespace {

constexpr const char* kUnpack = "[ZAVCodec]UnpackFrame";
constexpr const char* kCheck = "[ZAVCodec]CheckFrameValid";

constexpr uint8_t kExtTag10 = 0x10;
constexpr uint8_t kExtTag11 = 0x11;
constexpr uint8_t kExtTag12 = 0x12;

// Bytes a record occupies; the three known tags have fixed sizes whatever their length
// byte says.
size_t RecordSize(uint8_t tag, uint8_t lengthByte) {
  // Sizes include the tag and length bytes. An unknown tag with length byte 5 takes 7 bytes, and
  // with 0 still takes 2, so the walk in UnpackFrame moves forward on every pass.
  switch (tag) {
    case kExtTag10:
      return 9;
    case kExtTag11:
      return 6;
    case kExtTag12:
      return 7;
    default:
      return static_cast<size_t>(lengthByte) + 2;
  }
}

}  // namespace

size_t PutFrameHeader(uint8_t* out, uint8_t frameType, uint32_t dataLength, uint64_t timestamp, uint16_t fps,
                      uint16_t width, uint16_t height, uint8_t codec) {
  const size_t ext = frameType == ZAV_FRAME_TYPE_I ? kZAVIFrameExtSize : 0;
  std::memcpy(out, "zav", 3);
  out[3] = frameType;
  PutU32BE(out + 4, dataLength);
  PutU64BE(out + 8, timestamp);
  out[16] = static_cast<uint8_t>(ext);
  if (ext) {
    uint8_t* e = out + kZAVHeaderSize;
    e[0] = kExtTag10;
    // Seven bytes follow: one for the codec and two for each of the three numbers.
    e[1] = 7;
    e[2] = codec;
    PutU16BE(e + 3, fps);
    PutU16BE(e + 5, width);
    PutU16BE(e + 7, height);
  }
  return kZAVHeaderSize + ext;
}

int32_t ZAVCodec::UnpackFrame(std::span<const uint8_t> frame, ZAVFrame* zavFrame, ZAVMediaInfo* mediaInfo) {
  // A bare header is refused too, so the fixed offsets up to p[16] below are inside the frame.
  if (frame.size() <= kZAVHeaderSize || zavFrame == nullptr || mediaInfo == nullptr) {
    klog::Errorf("%s failed, invalid param", kUnpack);
    return -1;
  }
  // The records may be reused from an earlier frame; absent extension values read 0.
  *zavFrame = ZAVFrame{};
  *mediaInfo = ZAVMediaInfo{};
  const uint8_t* p = frame.data();
  if (std::memcmp(p, "zav", 3) != 0) {
    klog::Errorf("%s failed, not zav", kUnpack);
    return -1;
  }
  zavFrame->FrameType = p[3];
  zavFrame->Length = ReadU32BE(p + 4);
  zavFrame->Timestamp = ReadU64BE(p + 8);

  // Summed in 64 bits: in 32 bits a length of 0xFFFFFFFF plus 17 would wrap to 16 and pass the
  // check.
  const uint64_t required = kZAVHeaderSize + static_cast<uint64_t>(zavFrame->Length);
  if (frame.size() < required) {
    klog::Errorf("%s failed, frame is incomplete, %d < %d", kUnpack, frame.size(), required);
    return -1;
  }
  // The return value is signed: a length that does not fit would read as a failure or
  // as a wrong length.
  if (zavFrame->Length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    klog::Errorf("%s failed, frame is too long, %d bytes", kUnpack, zavFrame->Length);
    return -1;
  }

  const size_t extEnd = kZAVHeaderSize + p[16];
  if (extEnd > frame.size()) {
    klog::Errorf("%s failed, extension is incomplete, %d > %d", kUnpack, extEnd, frame.size());
    return -1;
  }
  // The view runs to the end of the frame, whatever Length says; it is empty when the extension
  // area fills the frame.
  zavFrame->Data = frame.subspan(extEnd);

  size_t pos = kZAVHeaderSize;
  while (pos < extEnd) {
    // A record may run past the extension area into the data, but never past the frame.
    const size_t size = pos + 1 < frame.size() ? RecordSize(p[pos], p[pos + 1]) : 2;
    // Must come before the switch, whose cases read up to r[8] without checks of their own.
    if (pos + size > frame.size()) {
      klog::Errorf("%s failed, extension is incomplete, %d > %d", kUnpack, pos + size, frame.size());
      return -1;
    }
    const uint8_t* r = p + pos;
    switch (r[0]) {
      case kExtTag10:
        mediaInfo->Ext10Byte = r[2];
        // A wire value of 25 is stored as 250.
        mediaInfo->Ext10Value = static_cast<uint32_t>(ReadU16BE(r + 3)) * 10;
        mediaInfo->Ext10Scale = 1000;
        mediaInfo->Ext10Word1 = ReadU16BE(r + 5);
        mediaInfo->Ext10Word2 = ReadU16BE(r + 7);
        mediaInfo->Flags |= kZAVMediaInfoFlagExt10;
        break;
      case kExtTag11:
        mediaInfo->Ext11Byte1 = r[2];
        mediaInfo->Ext11Byte2 = r[3];
        mediaInfo->Ext11Byte3 = r[4];
        mediaInfo->Ext11Byte4 = r[5];
        break;
      case kExtTag12:
        // The byte at r[2] is skipped.
        mediaInfo->Ext12Value = ReadU32BE(r + 3);
        break;
      default:
        break;
    }
    pos += size;
  }

  if (!CheckFrameValid(zavFrame, mediaInfo)) return -1;
  // Zero was refused just above, so a successful result is at least 1.
  return static_cast<int32_t>(zavFrame->Length);
}

bool ZAVCodec::CheckFrameValid(const ZAVFrame* zavFrame, const ZAVMediaInfo* mediaInfo) {
  if (zavFrame == nullptr || mediaInfo == nullptr) {
    klog::Errorf("%s failed, invalid frame", kCheck);
    return false;
  }
  if (zavFrame->Length == 0 || zavFrame->Data.empty()) {
    klog::Errorf("%s failed, empty frame", kCheck);
    return false;
  }
  return true;
}

}  // namespace korva::zlmp
