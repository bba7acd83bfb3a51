// The client session's receive path: 2048-byte reader.
#include "zlmp_common/reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static korva::fuzz::ReaderFuzz fuzz(korva::zlmp::kZLMPClientReaderBufSize);
  fuzz.Run(data, size);
  return 0;
}
