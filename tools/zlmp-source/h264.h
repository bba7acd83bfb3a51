// H.264 elementary streams (Annex B) for the simulated inner server: a file cut into
// access units, each one ZAV frame's data, with what the media-info record carries read
// from the sequence parameter set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korva::zlmpsource::h264 {

// What a sequence parameter set says about the picture.
struct SPSInfo {
  uint8_t profile = 0;
  uint8_t constraints = 0;
  uint8_t level = 0;
  uint32_t width = 0;   // after cropping
  uint32_t height = 0;  // after cropping
  double fps = 0;       // from the timing information, 0 when absent
};

// Reads an SPS NAL unit (its header byte first, emulation prevention bytes still in);
// false when it is cut short or not an SPS.
bool ParseSPS(std::span<const uint8_t> nal, SPSInfo& out);

struct AccessUnit {
  std::vector<uint8_t> data;  // Annex B: each NAL unit behind a 4-byte start code
  bool idr = false;
};

struct Clip {
  std::vector<AccessUnit> units;  // in decoding order, starting with an IDR picture
  SPSInfo sps;
};

// Cuts a whole file into access units. Every IDR unit gets the last SPS and PPS seen in
// front of it when it lacks them, so a decoder can start at any of them. Units before
// the first IDR are dropped. Returns an error text, empty on success.
std::string LoadClip(std::span<const uint8_t> file, Clip& out);

}  // namespace korva::zlmpsource::h264
