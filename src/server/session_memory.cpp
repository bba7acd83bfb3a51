/*
 * Prepares the allocator and the reactor for many sessions, then runs one thread that hands free
 * heap memory back to the system. The thread polls the limiter's count of ended sessions and trims
 * only when it has changed; the stop flag, under g_trimMu with g_trimCv, ends it.
 */
#include "server/session_memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/async.h"
#include "net/socket_ops.h"

namespace korva::server {

namespace {
std::mutex g_trimMu;
std::condition_variable g_trimCv;
bool g_trimStop = false;           // under g_trimMu
std::thread* g_trimmer = nullptr;  // under g_trimMu; never freed
}  // namespace

size_t ReserveSocketStates(size_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // Takes at most half of the descriptor limit: with a limit of 1024, no more than 512 sockets.
    n = std::min<size_t>(n, static_cast<size_t>(lim.rlim_cur) / 2);
  }
  std::vector<net::tcp::socket> open;
  open.reserve(n);
  // All sockets stay open until the loop ends; closed one by one, each could hand its state to the
  // next and few would be made.
  for (size_t i = 0; i < n; ++i) {
    net::tcp::socket s(net::IoContext());
    net::error_code ec;
    s.open(net::tcp::v4(), ec);
    if (ec) break;
    open.push_back(std::move(s));
  }
  const size_t made = open.size();
  open.clear();  // closed: their states wait in the reactor's pool
  return made;
}

void StartReturningSessionMemory(const SessionLimiter& sessions) {
  // (Under a sanitizer's allocator this and the trims change nothing.)
  (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  (void)ReserveSocketStates(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(sessions.Max(), 0)) + 1024,
                                             kMaxReservedSocketStates));
  // The trims run until the shutdown; the limiter is never destroyed.
  std::lock_guard g(g_trimMu);
  g_trimmer = new std::thread([&sessions] {
    pthread_setname_np(pthread_self(), "korva-trim");
    uint64_t seen = sessions.Ended();
    for (;;) {
      {
        std::unique_lock lk(g_trimMu);
        // True as soon as the stop flag is set, false after a full interval without it.
        if (g_trimCv.wait_for(lk, kTrimInterval, [] { return g_trimStop; })) return;
      }
      const uint64_t ended = sessions.Ended();
      if (ended == seen) continue;
      seen = ended;
      // Runs without g_trimMu, so a trim does not keep the stop from setting its flag.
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
  // Joined after the lock is released, because the thread needs g_trimMu to see the flag. A null
  // pointer means it was never started.
  if (t && t->joinable()) t->join();
}

}  // namespace korva::server
