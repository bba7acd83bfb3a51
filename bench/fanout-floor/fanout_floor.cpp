// fanout-floor: the least work a live fan-out can do, as the yardstick for the relay.
//
// It accepts viewers on a loopback port, answers each one's handshake request, and from
// the next I frame on writes every batch of the stream to every viewer with one writev:
// no token, no key exchange, no per-viewer cache. The stream is generated here the way
// the simulated camera sends it (paced frames, I frame every GOP, one audio frame after
// each video frame, send time in the frame timestamp). A viewer whose socket is full
// keeps a bounded queue of batches; when it overflows, the viewer skips to the next I
// frame. At the end it prints its own CPU as one JSON line.
//
// The frames are built for every batch (a payload copy of one frame per tick); the
// fan-out itself copies nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zlmp/byte_order.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"

namespace {

namespace zlmp = korva::zlmp;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int64_t bitrate = 4000000;
  int64_t fps = 25;
  int64_t gop = 50;
  bool audio = true;
  int64_t audioBytes = 160;
  int64_t iframeWeight = 8;  // an I frame is this many times a P frame
  int threads = 4;
  double duration = 0;
  size_t queueLimit = 1572864;  // bytes queued per viewer before it skips to an I frame
};

// Polled by the writers, the acceptor and the frame loop. The signal handler does nothing but set
// it, which leaves the shutdown work to Main.
std::atomic<bool> g_stop{false};
void OnSignal(int) {
  g_stop.store(true);
}

// Wall-clock time rather than the steady clock, since the value travels in the frame timestamp to
// other processes.
int64_t RealUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// User plus system time of the whole process, so the acceptor, the writers and the frame generator
// are all included.
double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One tick of the stream: the video frame message and the audio message after it.
struct Batch {
  // Main fills both vectors before publishing. Afterwards the batch is reached through a pointer
  // to const, so several writers can read it without a lock, and the last viewer to finish frees
  // it.
  std::vector<uint8_t> video;
  std::vector<uint8_t> audio;
  bool key = false;
  size_t Size() const { return video.size() + audio.size(); }
};
using BatchPtr = std::shared_ptr<const Batch>;

// Frames as the simulated camera writes them: I frames carry one 9-byte 0x10 record
// (rate, width, height), P and audio frames none.
std::vector<uint8_t> FrameMessage(uint8_t type, uint64_t ts, size_t dataLen, int64_t fps) {
  const size_t ext = type == zlmp::ZAV_FRAME_TYPE_I ? 9 : 0;
  // Zero-filled, so header bytes not set below go out as 0.
  std::vector<uint8_t> m(zlmp::kZLMPHeaderSize + zlmp::kZAVHeaderSize + ext + dataLen, 0);
  // The length in the message header leaves out that header itself: it covers the ZAV header, the
  // extension and the data.
  zlmp::PutMessageHeader(m.data(), zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA,
                         static_cast<uint32_t>(zlmp::kZAVHeaderSize + ext + dataLen));
  uint8_t* z = m.data() + zlmp::kZLMPHeaderSize;
  std::memcpy(z, "zav", 3);
  z[3] = type;
  zlmp::PutU32BE(z + 4, static_cast<uint32_t>(dataLen));
  zlmp::PutU64BE(z + 8, ts);
  z[16] = static_cast<uint8_t>(ext);
  if (ext) {
    uint8_t* e = z + zlmp::kZAVHeaderSize;
    e[0] = 0x10;
    e[1] = 7;
    e[2] = 1;
    // Three 2-byte values at offsets 3, 5 and 7 end exactly at the 9 bytes reserved in ext.
    zlmp::PutU16BE(e + 3, static_cast<uint16_t>(fps));
    zlmp::PutU16BE(e + 5, 1920);
    zlmp::PutU16BE(e + 7, 1080);
  }
  uint8_t* d = m.data() + zlmp::kZLMPHeaderSize + zlmp::kZAVHeaderSize + ext;
  // A fixed byte pattern starting 7, 138, 13: the third value is 2 * 131 + 7 = 269, cut to one
  // byte.
  for (size_t i = 0; i < dataLen; ++i) d[i] = static_cast<uint8_t>(i * 131 + 7);
  return m;
}

// State of one connection, touched only by the thread of the Writer that owns it. An fd of -1
// marks it closed; the object itself stays until reap.
struct Viewer {
  int fd = -1;
  bool live = false;                              // handshake answered
  bool waitKey = true;                            // skipping until the next I frame
  std::string in;                                 // handshake request being read
  // The offset counts across video and then audio as if they were one buffer. Only the front entry
  // can have a nonzero one.
  std::deque<std::pair<BatchPtr, size_t>> queue;  // batches not yet fully written, offset
  // Unsent bytes over the whole queue. It must follow every push, write and drop, because fanOut
  // compares it with queueLimit.
  size_t queued = 0;
  // Mirrors whether EPOLLOUT is registered, so setOut can skip needless system calls.
  bool wantOut = false;
};

// One thread with its own epoll set and its own share of the viewers. Other threads hand over
// sockets and batches through two vectors under mu_ and wake it through an eventfd; everything
// about a Viewer then happens on the writer thread without locks.
class Writer {
 public:
  explicit Writer(const Options& o) : o_(o) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    ev_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    // A null pointer tells the eventfd apart from viewers, whose events carry their Viewer
    // pointer.
    e.data.ptr = nullptr;
    epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
  }
  ~Writer() {
    ::close(ep_);
    ::close(ev_);
  }

  void Start() {
    t_ = std::thread([this] { Run(); });
  }
  // g_stop must be set before this call, or the join would wait for a loop that keeps running. The
  // write ends a pending epoll_wait at once instead of after its timeout.
  void Join() {
    uint64_t one = 1;
    (void)!::write(ev_, &one, sizeof one);
    if (t_.joinable()) t_.join();
  }

  // Called from the acceptor thread. The Viewer is created later by the writer thread, so all_
  // needs no lock.
  void AddConn(int fd) {
    {
      std::lock_guard<std::mutex> g(mu_);
      newFds_.push_back(fd);
    }
    uint64_t one = 1;
    (void)!::write(ev_, &one, sizeof one);
  }
  // Takes a shared reference, so handing a batch to a writer costs a reference count and not a
  // copy of the frames.
  void Publish(BatchPtr b) {
    {
      std::lock_guard<std::mutex> g(mu_);
      batches_.push_back(std::move(b));
    }
    uint64_t one = 1;
    (void)!::write(ev_, &one, sizeof one);
  }

  // Totals raised by the writer thread. Main reads bytes, writes and skipped after Join, so
  // relaxed increments are enough.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<int> viewers{0};

 private:
  void Run() {
    std::vector<epoll_event> evs(256);
    std::vector<int> fds;
    std::vector<BatchPtr> bs;
    while (!g_stop.load(std::memory_order_relaxed)) {
      // The 100 ms timeout bounds how long a stop goes unnoticed when no event arrives.
      int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 100);
      for (int i = 0; i < n; ++i) {
        auto* v = static_cast<Viewer*>(evs[i].data.ptr);
        if (!v) {
          // Reading resets the eventfd counter. Several wake-ups can merge into one event, which
          // is why the swap below takes everything that is pending.
          uint64_t x;
          (void)!::read(ev_, &x, sizeof x);
          continue;
        }
        if (v->fd < 0) continue;
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(v);
        // readFrom may just have closed this viewer, so the descriptor is checked again.
        if (v->fd >= 0 && (evs[i].events & EPOLLOUT)) drain(v);
      }
      {
        // Swapping keeps the lock short: the socket work happens outside it, and the emptied
        // vectors go back with their capacity for reuse.
        std::lock_guard<std::mutex> g(mu_);
        fds.swap(newFds_);
        bs.swap(batches_);
      }
      for (int fd : fds) add(fd);
      fds.clear();
      for (auto& b : bs) fanOut(b);
      bs.clear();
      // Reaping comes last, when neither the event array nor the fan-out loop still holds a raw
      // pointer to a closed viewer.
      reap();
    }
  }

  void add(int fd) {
    auto v = std::make_unique<Viewer>();
    v->fd = fd;
    epoll_event e{};
    e.events = EPOLLIN;
    // epoll keeps this address, so viewers are held by unique_ptr: growth of all_ moves the
    // pointers, not the objects.
    e.data.ptr = v.get();
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    all_.push_back(std::move(v));
  }

  // Repeated calls do nothing. The Viewer is only marked here, because callers such as fanOut are
  // still walking all_. Clearing the queue releases its batches at once and invalidates references
  // into it, so drain returns straight after calling this.
  void close(Viewer* v) {
    if (v->fd < 0) return;
    epoll_ctl(ep_, EPOLL_CTL_DEL, v->fd, nullptr);
    ::close(v->fd);
    v->fd = -1;
    v->queue.clear();
    if (v->live) viewers.fetch_sub(1);
    dead_ = true;
  }

  void reap() {
    if (!dead_) return;
    dead_ = false;
    std::erase_if(all_, [](const std::unique_ptr<Viewer>& v) { return v->fd < 0; });
  }

  void readFrom(Viewer* v) {
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(v->fd, buf, sizeof buf, 0);
      if (r == 0) return close(v);
      if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(v);
        // Nothing more to read for now. The registration is level-triggered, so later data raises
        // a new event.
        return;
      }
      if (v->live) continue;  // pings and anything else after the handshake: ignored
      v->in.append(buf, static_cast<size_t>(r));
      // Until the header and then the body are complete, the loop keeps reading; in carries the
      // partial request over to later events.
      if (v->in.size() < zlmp::kZLMPHeaderSize) continue;
      auto h = zlmp::ParseMessageHeader(reinterpret_cast<const uint8_t*>(v->in.data()));
      if (v->in.size() < zlmp::kZLMPHeaderSize + h.bodyLength) continue;
      auto body = zlmp::ZLMPMessagePackager::PackageHandshakeResp(0, "");
      auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES, *body);
      // The answer is sent in one piece with no retry, so a short send closes the viewer.
      if (::send(v->fd, msg->data(), msg->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg->size()))
        return close(v);
      v->live = true;
      v->in.clear();
      v->in.shrink_to_fit();
      viewers.fetch_add(1);
    }
  }

  // EPOLLOUT is wanted only while data is queued. Level-triggered, it would otherwise fire
  // constantly on each writable socket and keep the thread spinning.
  void setOut(Viewer* v, bool on) {
    if (v->wantOut == on) return;
    v->wantOut = on;
    epoll_event e{};
    e.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    e.data.ptr = v;
    epoll_ctl(ep_, EPOLL_CTL_MOD, v->fd, &e);
  }

  // Writes the queued batches; returns with the rest queued when the socket is full.
  void drain(Viewer* v) {
    while (!v->queue.empty()) {
      auto& [b, off] = v->queue.front();
      iovec iov[2];
      int cnt = 0;
      size_t vs = b->video.size();
      // With 1000 video and 200 audio bytes, offset 300 gives 700 video bytes plus all the audio;
      // offset 1050 skips the video and leaves 150 audio bytes from position 50.
      if (off < vs) iov[cnt++] = {const_cast<uint8_t*>(b->video.data()) + off, vs - off};
      size_t aoff = off > vs ? off - vs : 0;
      if (!b->audio.empty())
        iov[cnt++] = {const_cast<uint8_t*>(b->audio.data()) + aoff, b->audio.size() - aoff};
      ssize_t w = ::writev(v->fd, iov, cnt);
      writes.fetch_add(1, std::memory_order_relaxed);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return close(v);
      }
      bytes.fetch_add(static_cast<uint64_t>(w), std::memory_order_relaxed);
      off += static_cast<size_t>(w);
      v->queued -= static_cast<size_t>(w);
      // A short write means the socket buffer is full, so the rest waits for EPOLLOUT.
      if (off < b->Size()) break;
      v->queue.pop_front();
    }
    setOut(v, !v->queue.empty());
  }

  void fanOut(const BatchPtr& b) {
    for (auto& vp : all_) {
      Viewer* v = vp.get();
      if (v->fd < 0 || !v->live) continue;
      if (v->waitKey) {
        if (!b->key) continue;
        v->waitKey = false;
      }
      // For example, 1,560,000 queued bytes plus a batch of 17,800 make 1,577,800, above the
      // default limit of 1,572,864.
      if (v->queued + b->Size() > o_.queueLimit) {
        // Too far behind: drop what is queued past the batch being written, resume at
        // the next I frame.
        skipped.fetch_add(1, std::memory_order_relaxed);
        // The front batch may be partly written, and cutting it would break the message framing
        // for the viewer. Those behind it are untouched, so their full size comes off queued.
        while (v->queue.size() > 1) {
          v->queued -= v->queue.back().first->Size();
          v->queue.pop_back();
        }
        v->waitKey = !b->key;
        if (v->waitKey) continue;
      }
      bool idle = v->queue.empty();
      v->queue.emplace_back(b, 0);
      v->queued += b->Size();
      // A queue that already held data is waiting for EPOLLOUT, so only a viewer that was idle is
      // written to here.
      if (idle) drain(v);
    }
  }

  // A reference, so the Options object must outlive the writer.
  const Options& o_;
  int ep_ = -1;
  int ev_ = -1;
  std::thread t_;
  std::mutex mu_;
  std::vector<int> newFds_;
  std::vector<BatchPtr> batches_;
  std::vector<std::unique_ptr<Viewer>> all_;
  bool dead_ = false;
};

const char* kUsage = R"(usage: fanout_floor --listen HOST:PORT [options]

Generates a paced ZLMP stream and writes each batch to every connected viewer with one
writev: the floor a relay's live fan-out is compared with.

  --listen HOST:PORT   where viewers connect (port 0: any; the bound port is printed)
  --bitrate BPS        video bits per second (default 4000000)
  --fps N              video frames per second (default 25)
  --gop N              frames from one I frame to the next (default 50)
  --no-audio           no audio frame after each video frame
  --audio-bytes N      audio frame data size (default 160)
  --iframe-weight N    an I frame is N times the size of a P frame (default 8)
  --threads N          writer threads (default 4)
  --duration S         stop after S seconds (default: until SIGINT/SIGTERM)

Prints "listening HOST:PORT" when ready and, at the end, one JSON line with its CPU.
)";

int Main(int argc, char** argv) {
  Options o;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fanout_floor: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      // Steps i past the value, so the option loop does not read it as a name.
      return argv[++i];
    };
    if (a == "--listen")
      listen = val();
    else if (a == "--bitrate")
      o.bitrate = std::atoll(val().c_str());
    else if (a == "--fps")
      o.fps = std::atoll(val().c_str());
    else if (a == "--gop")
      o.gop = std::atoll(val().c_str());
    else if (a == "--no-audio")
      o.audio = false;
    else if (a == "--audio-bytes")
      o.audioBytes = std::atoll(val().c_str());
    else if (a == "--iframe-weight")
      o.iframeWeight = std::atoll(val().c_str());
    else if (a == "--threads")
      o.threads = std::atoi(val().c_str());
    else if (a == "--duration")
      o.duration = std::atof(val().c_str());
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "fanout_floor: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (o.fps < 1 || o.gop < 1 || o.threads < 1 || o.bitrate < 1) {
    std::fprintf(stderr, "fanout_floor: fps, gop, threads and bitrate must be positive\n");
    return 2;
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "fanout_floor: --listen HOST:PORT\n");
    return 2;
  }
  o.host = listen.substr(0, colon);
  o.port = std::atoi(listen.c_str() + colon + 1);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1 ||
      bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 4096) != 0) {
    std::fprintf(stderr, "fanout_floor: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  socklen_t sl = sizeof sa;
  // With port 0 the kernel picks the port; this reads back the real one for the line printed next.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl);
  std::printf("listening %s:%d\n", o.host.c_str(), ntohs(sa.sin_port));
  // Through a pipe stdout is fully buffered, so a waiting script would not see the line without
  // the flush.
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // writev takes no MSG_NOSIGNAL flag, so a viewer that hangs up would otherwise kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Writer>> writers;
  for (int t = 0; t < o.threads; ++t) {
    writers.push_back(std::make_unique<Writer>(o));
    writers.back()->Start();
  }
  std::thread acceptor([&] {
    size_t next = 0;
    while (!g_stop.load()) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // After the listening socket is shut down, accept4 fails with EINVAL; this ends the
        // thread.
        if (errno == EINVAL || errno == EBADF) return;
        continue;
      }
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Round robin: with 4 writers, connections 0 and 4 go to the first one.
      writers[next++ % writers.size()]->AddConn(fd);
    }
  });

  // Frame data sizes as the simulated camera computes them: a group of gop frames
  // carries bitrate/8 * gop/fps bytes, an I frame weighing iframeWeight P frames.
  const int64_t gopBytes = o.bitrate / 8 * o.gop / o.fps;
  const int64_t unit = std::max<int64_t>(gopBytes / (o.iframeWeight + o.gop - 1), 1);
  const auto pLen = static_cast<size_t>(unit);
  const auto iLen = static_cast<size_t>(unit * o.iframeWeight);

  double cpu0 = SelfCpu();
  auto start = std::chrono::steady_clock::now();
  auto period = std::chrono::nanoseconds(1000000000LL / o.fps);
  uint64_t produced = 0, producedBytes = 0;
  for (int64_t i = 0; !g_stop.load(); ++i) {
    // Each due time is counted from start, not from the previous tick, so a late wake-up does not
    // shift later frames. At 25 fps, frame 50 is due after 2 seconds.
    auto due = start + i * period;
    std::this_thread::sleep_until(due);
    if (o.duration > 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(o.duration))
      break;
    auto b = std::make_shared<Batch>();
    b->key = i % o.gop == 0;
    uint64_t ts = static_cast<uint64_t>(RealUs());
    b->video = FrameMessage(b->key ? zlmp::ZAV_FRAME_TYPE_I : zlmp::ZAV_FRAME_TYPE_P, ts,
                            b->key ? iLen : pLen, o.fps);
    if (o.audio)
      b->audio = FrameMessage(zlmp::ZAV_FRAME_TYPE_AUDIO, ts, static_cast<size_t>(o.audioBytes), o.fps);
    ++produced;
    producedBytes += b->Size();
    BatchPtr shared = std::move(b);
    for (auto& w : writers) w->Publish(shared);
  }
  // Order matters: the flag comes first, then the shutdown releases the blocked accept. The
  // acceptor is joined before the writers because it still calls AddConn on them.
  g_stop.store(true);
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  acceptor.join();
  for (auto& w : writers) w->Join();
  // Taken after all joins, so it holds the complete work of the threads, frame generation
  // included.
  double cpu = SelfCpu() - cpu0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t bytes = 0, writes = 0, skipped = 0;
  for (auto& w : writers) {
    bytes += w->bytes.load();
    writes += w->writes.load();
    skipped += w->skipped.load();
  }
  double gbit = static_cast<double>(bytes) * 8 / 1e9;
  std::printf(
      "{\"cpu_s\":%.3f,\"seconds\":%.3f,\"bytes\":%llu,\"gbit_s\":%.4f,\"cpu_s_per_gbit\":%.4f,\"writes\":%"
      "llu,"
      "\"skips\":%llu,\"batches\":%llu,\"stream_mbit_s\":%.3f}\n",
      cpu, secs, static_cast<unsigned long long>(bytes), secs > 0 ? gbit / secs : 0.0,
      gbit > 0 ? cpu / gbit : 0.0, static_cast<unsigned long long>(writes),
      static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(produced),
      secs > 0 ? static_cast<double>(producedBytes) * 8 / 1e6 / secs : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Main(argc, argv);
}
