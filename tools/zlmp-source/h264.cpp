/*
 * Turns a raw H.264 byte stream into a list of pictures and reads the picture size and frame rate
 * from its parameter sets. LoadClip drives the work: SplitNALs finds the units as views into the
 * caller's buffer, ParseSPS decodes every SPS through Unescape and BitReader, and Append writes
 * the units into the picture being gathered. Bytes are copied in Append and in the two saved
 * parameter sets, so the input has to stay valid during the call, while the finished clip does not
 * depend on it.
 */
#include "h264.h"

#include <optional>

namespace korva::zlmpsource::h264 {

namespace {

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIDR = 5;
constexpr uint8_t kNalSEI = 6;
constexpr uint8_t kNalSPS = 7;
constexpr uint8_t kNalPPS = 8;
constexpr uint8_t kNalAUD = 9;

// The payload without its emulation prevention bytes (00 00 03 -> 00 00).
std::vector<uint8_t> Unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  // Counts the zeros just written. A dropped 3 restarts the count, so 00 00 03 00 00 03 01 becomes
  // 00 00 00 00 01.
  int zeros = 0;
  for (uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Exp-Golomb and fixed-width reads; a read past the end sets `bad` and gives 0.
class BitReader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader, which is why ParseSPS holds the
  // unescaped payload in a local.
  explicit BitReader(std::span<const uint8_t> b) : b_(b) {}
  // Stays set once raised, so a caller can read a run of fields and test it once. Loops whose
  // length comes from the stream test it on each turn to stop early.
  bool bad = false;

  uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      bad = true;
      return 0;
    }
    const uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Counts n leading zeros, whose closing 1 the loop consumes, then gives 2^n - 1 plus the next n
  // bits: 00101 has n = 2 and gives 3 + 1 = 4. More than 31 zeros is refused, so the result fits
  // 32 bits.
  uint32_t ue() {
    int zeros = 0;
    while (!bad && bit() == 0) {
      if (++zeros > 31) {
        bad = true;
        return 0;
      }
    }
    if (bad) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2: odd ones are positive, even ones negative or zero.
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// The values are not kept, but they must be decoded to know where the list ends: once `next` is 0
// no further deltas are stored. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, so only that
// one is read.
void SkipScalingList(BitReader& r, int size) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < size && !r.bad; ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Profiles whose SPS carries the chroma, bit depth and scaling fields. A wrong answer here shifts
// every later read in ParseSPS.
bool HighProfile(uint8_t p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// NAL units of an Annex B stream, without their start codes.
std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  // Empty until the first start code, so bytes in front of it belong to no unit.
  std::optional<size_t> start;
  size_t i = 0;
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start) {
        size_t end = i;
        while (end > *start && s[end - 1] == 0) --end;  // a 4-byte start code's leading zero
        out.push_back(s.subspan(*start, end - *start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start && *start < s.size()) out.push_back(s.subspan(*start));
  return out;
}

void Append(std::vector<uint8_t>& to, std::span<const uint8_t> nal) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  to.insert(to.end(), kStart, kStart + 4);
  to.insert(to.end(), nal.begin(), nal.end());
}

}  // namespace

// Fields of no interest are still read, since each one's position depends on those before it.
// `out` is written only on success.
bool ParseSPS(std::span<const uint8_t> nal, SPSInfo& out) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != kNalSPS) return false;
  const std::vector<uint8_t> rbsp = Unescape(nal.subspan(1));
  BitReader r(rbsp);
  SPSInfo s;
  s.profile = static_cast<uint8_t>(r.bits(8));
  s.constraints = static_cast<uint8_t>(r.bits(8));
  s.level = static_cast<uint8_t>(r.bits(8));
  r.ue();  // seq_parameter_set_id
  uint32_t chromaFormat = 1;
  bool separatePlanes = false;
  if (HighProfile(s.profile)) {
    chromaFormat = r.ue();
    if (chromaFormat == 3) separatePlanes = r.bit();
    r.ue();   // bit_depth_luma_minus8
    r.ue();   // bit_depth_chroma_minus8
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {
      const int lists = chromaFormat == 3 ? 12 : 8;
      for (int i = 0; i < lists && !r.bad; ++i) {
        // The first six lists are 4x4 (16 entries), the others 8x8 (64 entries).
        if (r.bit()) SkipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.bit();
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    for (uint32_t i = 0; i < cycle && !r.bad; ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint32_t widthMbs = r.ue() + 1;
  const uint32_t heightMapUnits = r.ue() + 1;
  const uint32_t frameMbsOnly = r.bit();
  if (!frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                     // direct_8x8_inference_flag
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bit()) {
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  // Cropping counts in chroma samples (times two for field coding).
  const uint32_t arrayType = separatePlanes ? 0 : chromaFormat;
  const uint32_t subWidth = arrayType == 1 || arrayType == 2 ? 2 : 1;
  const uint32_t subHeight = arrayType == 1 ? 2 : 1;
  const uint32_t cropUnitX = arrayType == 0 ? 1 : subWidth;
  const uint32_t cropUnitY = (arrayType == 0 ? 1 : subHeight) * (2 - frameMbsOnly);
  const uint32_t fullWidth = widthMbs * 16;
  // With field coding a map unit covers two macroblock rows. Progressive 1080p in 4:2:0 has 68
  // units, 68 * 16 = 1088 lines, and a bottom crop of 4 times a unit of 2 leaves 1080.
  const uint32_t fullHeight = heightMapUnits * 16 * (2 - frameMbsOnly);
  if (r.bad || cropUnitX * (cropLeft + cropRight) >= fullWidth ||
      cropUnitY * (cropTop + cropBottom) >= fullHeight)
    return false;
  s.width = fullWidth - cropUnitX * (cropLeft + cropRight);
  s.height = fullHeight - cropUnitY * (cropTop + cropBottom);
  // The size is settled by now, so a payload that ends in here does not fail the call; it only
  // leaves fps at 0.
  if (r.bit()) {  // vui_parameters_present_flag: read as far as the timing information
    if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect ratio, extended SAR
    if (r.bit()) r.bit();                         // overscan
    if (r.bit()) {                                // video signal type
      r.bits(4);
      if (r.bit()) r.bits(24);
    }
    if (r.bit()) {  // chroma location
      r.ue();
      r.ue();
    }
    if (r.bit()) {
      const uint32_t unitsInTick = r.bits(32);
      const uint32_t timeScale = r.bits(32);
      // A tick is one field, two to a frame: a time scale of 50 with 1 unit per tick gives 50 / 2
      // = 25.
      if (!r.bad && unitsInTick > 0) s.fps = static_cast<double>(timeScale) / (2.0 * unitsInTick);
    }
  }
  out = s;
  return true;
}

std::string LoadClip(std::span<const uint8_t> file, Clip& out) {
  out = Clip{};
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  AccessUnit cur;
  bool curHasVCL = false;
  bool curHasSPS = false;
  bool curHasPPS = false;
  bool haveSPS = false;
  auto finish = [&] {
    if (curHasVCL) {
      // Both sets go in front even if the picture brought one of them itself.
      if (cur.idr && !(curHasSPS && curHasPPS) && !sps.empty() && !pps.empty()) {
        std::vector<uint8_t> head;
        Append(head, sps);
        Append(head, pps);
        cur.data.insert(cur.data.begin(), head.begin(), head.end());
      }
      if (cur.idr || !out.units.empty()) out.units.push_back(std::move(cur));
    }
    cur = AccessUnit{};
    curHasVCL = curHasSPS = curHasPPS = false;
  };
  for (std::span<const uint8_t> nal : SplitNALs(file)) {
    if (nal.empty()) continue;
    const uint8_t type = nal[0] & 0x1F;
    const bool vcl = type == kNalSlice || type == kNalIDR;
    // A new picture: a delimiter or parameter set after a slice, or a slice whose
    // first_mb_in_slice is 0 (its first bit set) after a slice.
    const bool starts =
        curHasVCL && ((type == kNalAUD || type == kNalSEI || type == kNalSPS || type == kNalPPS) ||
                      (vcl && nal.size() > 1 && (nal[1] & 0x80)));
    // Has to come before the sets below are saved; otherwise the picture just ended could be given
    // the parameter sets of the next one.
    if (starts) finish();
    if (type == kNalSPS) {
      SPSInfo info;
      if (!ParseSPS(nal, info)) return "an SPS that cannot be read";
      // The first SPS describes the clip; later ones replace only the saved bytes.
      if (!haveSPS) out.sps = info;
      haveSPS = true;
      sps.assign(nal.begin(), nal.end());
      curHasSPS = true;
    } else if (type == kNalPPS) {
      pps.assign(nal.begin(), nal.end());
      curHasPPS = true;
    }
    if (type == kNalIDR) cur.idr = true;
    if (vcl) curHasVCL = true;
    Append(cur.data, nal);
  }
  // No unit follows the last picture to close it. Trailing units without a slice are dropped here.
  finish();
  if (!haveSPS) return "no sequence parameter set";
  if (out.units.empty()) return "no IDR picture";
  return {};
}

}  // namespace korva::zlmpsource::h264
