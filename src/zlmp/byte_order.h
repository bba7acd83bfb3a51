// Big-endian readers and writers for the wire formats. Callers check the bounds; these
// only move bytes.
#pragma once

#include <cstdint>

namespace korva::zlmp {

inline uint16_t ReadU16BE(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t ReadU32BE(const uint8_t* p) {
  // Each byte is widened to unsigned first: as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t ReadU64BE(const uint8_t* p) {
  // The first four bytes are the high half; it is widened before the shift, since shifting a
  // 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(ReadU32BE(p)) << 32) | ReadU32BE(p + 4);
}

inline void PutU16BE(uint8_t* p, uint16_t v) {
  // High byte first: 0x0209 is stored as 02 09.
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void PutU32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void PutU64BE(uint8_t* p, uint64_t v) {
  PutU32BE(p, static_cast<uint32_t>(v >> 32));
  PutU32BE(p + 4, static_cast<uint32_t>(v));
}

}  // namespace korva::zlmp
