// The upstream puller's receive path: 1 MiB + 6 reader.
#include "zlmp_common/reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korva::fuzz::ReaderFuzz fuzz(korva::zlmp::kZLMPPullerReaderBufSize);
  fuzz.Run(data, size);
  return 0;
}
