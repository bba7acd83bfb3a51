#include "server/session_memory.h"

#include <malloc.h>

#include <thread>

namespace korva::server {

void StartReturningSessionMemory(const SessionLimiter& sessions) {
  // A fixed threshold also stops glibc from raising it as big blocks are freed. (Under a
  // sanitizer's allocator this and the trims change nothing.)
  (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  // The trims run for the life of the process; the limiter is never destroyed.
  std::thread([&sessions] {
    uint64_t seen = sessions.Ended();
    for (;;) {
      std::this_thread::sleep_for(kTrimInterval);
      const uint64_t ended = sessions.Ended();
      if (ended == seen) continue;
      seen = ended;
      malloc_trim(0);
    }
  }).detach();
}

}  // namespace korva::server
