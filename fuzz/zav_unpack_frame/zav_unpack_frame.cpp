// ZAV frames as an inner server sends them: unpacking must never read outside the
// frame, and an accepted frame must satisfy what the relay relies on.
#include <cstdlib>
#include <vector>

#include "logging/logger.h"
#include "zlmp/zav_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva::zlmp;
  static const bool quiet = [] {
    korva::logging::Default().SetLevel(korva::logging::kFatal);
    return true;
  }();
  (void)quiet;
  // A copy of exactly the input's size, so that ASan sees any read past the frame.
  std::vector<uint8_t> frame(data, data + size);
  ZAVFrame f;
  ZAVMediaInfo info;
  const int32_t n = ZAVCodec::UnpackFrame(frame, &f, &info);
  if (n == -1) return 0;
  if (n < 0 || static_cast<uint32_t>(n) != f.Length || f.Length == 0 || f.Data.empty()) std::abort();
  if (size < kZAVHeaderSize + static_cast<uint64_t>(f.Length)) std::abort();
  if (f.Data.data() != frame.data() + kZAVHeaderSize + frame[16]) std::abort();
  if (f.Data.data() + f.Data.size() != frame.data() + frame.size()) std::abort();
  if (f.FrameType != frame[3]) std::abort();
  if ((info.Flags & ~kZAVMediaInfoFlagExt10) != 0) std::abort();
  return 0;
}
