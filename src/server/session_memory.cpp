#include "server/session_memory.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace korva::server {

namespace {
std::mutex g_trimMu;
std::condition_variable g_trimCv;
bool g_trimStop = false;           // under g_trimMu
std::thread* g_trimmer = nullptr;  // under g_trimMu; never freed
}  // namespace

void StartReturningSessionMemory(const SessionLimiter& sessions) {
  // A fixed threshold also stops glibc from raising it as big blocks are freed. (Under a
  // sanitizer's allocator this and the trims change nothing.)
  (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  // The trims run until the shutdown; the limiter is never destroyed.
  std::lock_guard g(g_trimMu);
  g_trimmer = new std::thread([&sessions] {
    uint64_t seen = sessions.Ended();
    for (;;) {
      {
        std::unique_lock lk(g_trimMu);
        if (g_trimCv.wait_for(lk, kTrimInterval, [] { return g_trimStop; })) return;
      }
      const uint64_t ended = sessions.Ended();
      if (ended == seen) continue;
      seen = ended;
      malloc_trim(0);
    }
  });
}

void StopReturningSessionMemory() {
  std::thread* t = nullptr;
  {
    std::lock_guard g(g_trimMu);
    g_trimStop = true;
    t = g_trimmer;
  }
  g_trimCv.notify_all();
  if (t && t->joinable()) t->join();
}

}  // namespace korva::server
