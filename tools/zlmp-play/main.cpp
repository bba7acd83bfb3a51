// zlmp-play: a ZLMP viewer and load generator. Plays a zlmp:// URL with N viewers in one
// process, decrypts the media password with a key pair of its own, and counts messages,
// frames, bytes, gaps and the latency from the frames' send stamps. Optionally measures
// the CPU and memory of one other process (the relay under test) over the same window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/jwt.h"
#include "crypto/rsa_helper.h"
#include "playurl/play_url.h"
#include "viewer.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"

namespace zlmpplay {
namespace {

namespace zlmp = korva::zlmp;
using json = nlohmann::ordered_json;

// Printed whole to stdout by --help. The defaults named here are typed out again in Options, and
// the limit of 200 in kMaxSettingUp, so a change to one has to be made in the other too.
const char* kUsage = R"(usage: zlmp-play [options] zlmp://HOST:PORT/MODE/DEVICE[?token=TOKEN]
       zlmp-play [options] wss://HOST:PORT/MODE/DEVICE[?token=TOKEN]

Plays a ZLMP stream with one or more viewers and reports what arrived: over plain TCP
(zlmp://), or over WebSocket on TLS (wss://, every ZLMP message in binary messages), with
the same figures.

Token (when the URL carries none, or to replace it):
  --token T               the play token to present
  --make-token            sign a play token (HS256) for the URL's device and mode
    --key K               signing key (default korva-demo-secret, the demo's)
    --inner HOST:PORT     inner server address put into the token (required)
    --channel N           channel id (default 0, as korva-api's)
    --stream-type N       live stream type (default 0)
    --user U --tenant T   user and tenant ids (default viewer, tenant)
    --access-mode M       (default zlmp)
    --vod-type T          vod/download selection type (default file; "time" for a range)
    --file F --start-pos N --start-time T --end-time T
    --max-play-duration S put a play-time limit into the token
    --token-ttl S         token validity (default 3600)
  --print-token           print the URL with its token and exit

TLS (wss:// only):
  --ca FILE               trust the certificates of FILE (PEM) instead of the system's
  --insecure              check no certificate (test certificates)

Viewers:
  -n N                    viewers in this process (default 1)
  --threads T             reading threads (default min(N, 4))
  --concurrency C         viewers in flight at once, from their connect until they end
                          (default: all of them); at most 200 set up at once either way
  --duration S            stop after S seconds (default: when every viewer has ended)
  --warmup W              the measurement window starts W seconds in (default 0)
  --stall-after A --stall-for S
                          stop reading for S seconds, A seconds after the handshake
  --stall-viewers K       only the first K viewers stall (default: all)
  --ping-interval S       heartbeat pings (default 15; 0: none)
  --rcvbuf BYTES          SO_RCVBUF of every viewer's socket, set before its connect
                          (default: the kernel's); small ones make a stall fill up sooner
  --handshake-timeout S   give up on a viewer without a handshake answer (default 10)
  --no-key                send no public key: the password arrives in clear
  --show-password         print the media password
  --role R                role in the handshake request (default 0)
  --first-frame-only      each viewer leaves at its first frame (set-up rate runs)
  --out FILE              write the first viewer's video (the data of its I and P frames
                          from its first I frame on: an H.264 elementary stream when the
                          source sends one) to FILE
  --handshake-only        each viewer leaves at its handshake answer (set-up rate runs)

Measurement:
  --gaps MODE             auto (default: timing for live, gop otherwise), timing, gop, off
  --fps F                 nominal video rate for timing gaps (default: learned)
  --gop G                 frames per group for gop gaps (default: learned)
  --ts-unit U             unit of the frame timestamps: us (default), ms, ns
  --cpu-pid PID           CPU (/proc/PID/stat) and resident memory of that process over
                          the measurement window
  --interval S            print a live line every S seconds
  --json                  print one JSON object at the end instead of the summary
  -q, --quiet             no summary

Gaps: frames carry no sequence number. "timing" counts, per video and audio track,
k-1 missing frames when two consecutive send stamps are k nominal intervals apart
(k rounded with a quarter-interval tolerance), which is what a relay dropping frames
of a paced stream leaves. "gop" counts the P frames missing from each group between
two I frames, for unpaced streams (vod sent as fast as possible).

Exit status: 0; 1 when a viewer could not connect, got no handshake answer, or the
connection ended before it; 2 on a usage error.
)";

// ParseArgs fills this once, before a worker exists. After that the workers read it through
// Shared::opt without a lock, so nothing may write to it once they have started. Several fields
// use zero or a negative value for "not given", and the meaning of that value is settled where the
// field is used.
struct Options {
  std::string url;
  std::string token;
  bool makeToken = false;
  std::string key = "korva-demo-secret";
  std::string inner;
  int64_t channel = 0;
  int64_t streamType = 0;
  std::string user = "viewer";
  std::string tenant = "tenant";
  std::string accessMode = "zlmp";
  std::string vodType = "file";
  std::string file = "record.zav";
  int64_t startPos = 0;
  std::string startTime = "0";
  std::string endTime = "0";
  // Negative leaves the claim out of the token. 0 is a real value and is put in.
  int64_t maxPlayDuration = -1;
  int64_t tokenTtl = 3600;
  bool printToken = false;
  std::string ca;
  bool insecure = false;

  int viewers = 1;
  // 0 lets Main choose the smaller of the viewer count and 4.
  int threads = 0;
  int concurrency = 0;  // 0: every viewer
  // Seconds counted from the start of the run, warm-up included. With 0 the run goes on until the
  // viewers have ended or a signal comes.
  double duration = 0;
  double warmup = 0;
  // Negative means no stall. 0 is valid and stalls a viewer as soon as its handshake is answered,
  // so tests on this field compare with >= 0.
  double stallAfter = -1;
  double stallFor = 0;
  // Negative means that each viewer stalls once --stall-after is given, while 0 means that none
  // does.
  int stallViewers = -1;
  double pingInterval = 15;
  int rcvbuf = 0;  // 0: the kernel's
  double handshakeTimeout = 10;
  bool noKey = false;
  bool showPassword = false;
  int64_t role = 0;
  bool firstFrameOnly = false;
  bool handshakeOnly = false;

  std::string gaps = "auto";
  // 0 leaves the nominal frame interval at 0 in the viewer configuration, which is the "learned"
  // case of the usage text.
  double fps = 0;
  int64_t gop = 0;
  std::string tsUnit = "us";
  int cpuPid = 0;
  double interval = 0;
  bool json = false;
  bool quiet = false;
  std::string out;
};

// Ends the process with status 2, so callers need no return after it. It skips the destructors of
// Main's locals, which is acceptable because its calls come before the workers are started.
[[noreturn]] void UsageError(const std::string& msg) {
  std::fprintf(stderr, "zlmp-play: %s\n(see zlmp-play --help)\n", msg.c_str());
  std::exit(2);
}

// Reads the options from left to right, so a repeated option keeps its last value. Checks that
// involve two options wait until the loop is done, because the options may come in either order.
// Errors leave through UsageError, so a return means the options passed these checks.
bool ParseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Moves i on to the value, so the loop's own ++i then lands on the next option. The value is
  // taken as it stands even when it begins with a dash, which lets "--role -1" work.
  auto need = [&](size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) UsageError(args[i] + " needs a value");
    return args[++i];
  };
  // strtod has to consume the whole word: "1e3" gives 1000, while "10s" stops at the s and is
  // refused. The message uses args[i - 1] because need() has already moved i from the option to
  // its value.
  auto num = [&](size_t& i) -> double {
    const std::string& v = need(i);
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end) UsageError("bad number for " + args[i - 1] + ": " + v);
    return d;
  };
  // Base 10 and whole numbers: "2.5" stops at the point and "0x10" at the x, and both are refused.
  auto integer = [&](size_t& i) -> int64_t {
    const std::string& v = need(i);
    char* end = nullptr;
    long long d = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end) UsageError("bad integer for " + args[i - 1] + ": " + v);
    return d;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--token")
      o.token = need(i);
    else if (a == "--make-token")
      o.makeToken = true;
    else if (a == "--key")
      o.key = need(i);
    else if (a == "--inner")
      o.inner = need(i);
    else if (a == "--channel")
      o.channel = integer(i);
    else if (a == "--stream-type")
      o.streamType = integer(i);
    else if (a == "--user")
      o.user = need(i);
    else if (a == "--tenant")
      o.tenant = need(i);
    else if (a == "--access-mode")
      o.accessMode = need(i);
    else if (a == "--vod-type")
      o.vodType = need(i);
    else if (a == "--file")
      o.file = need(i);
    else if (a == "--start-pos")
      o.startPos = integer(i);
    else if (a == "--start-time")
      o.startTime = need(i);
    else if (a == "--end-time")
      o.endTime = need(i);
    else if (a == "--max-play-duration")
      o.maxPlayDuration = integer(i);
    else if (a == "--token-ttl")
      o.tokenTtl = integer(i);
    else if (a == "--print-token")
      o.printToken = true;
    else if (a == "--ca")
      o.ca = need(i);
    else if (a == "--insecure")
      o.insecure = true;
    else if (a == "-n")
      o.viewers = static_cast<int>(integer(i));
    else if (a == "--threads")
      o.threads = static_cast<int>(integer(i));
    else if (a == "--concurrency")
      o.concurrency = static_cast<int>(integer(i));
    else if (a == "--duration")
      o.duration = num(i);
    else if (a == "--warmup")
      o.warmup = num(i);
    else if (a == "--stall-after")
      o.stallAfter = num(i);
    else if (a == "--stall-for")
      o.stallFor = num(i);
    else if (a == "--stall-viewers")
      o.stallViewers = static_cast<int>(integer(i));
    else if (a == "--ping-interval")
      o.pingInterval = num(i);
    else if (a == "--rcvbuf")
      o.rcvbuf = static_cast<int>(integer(i));
    else if (a == "--handshake-timeout")
      o.handshakeTimeout = num(i);
    else if (a == "--no-key")
      o.noKey = true;
    else if (a == "--show-password")
      o.showPassword = true;
    else if (a == "--role")
      o.role = integer(i);
    else if (a == "--first-frame-only")
      o.firstFrameOnly = true;
    else if (a == "--out")
      o.out = need(i);
    else if (a == "--handshake-only")
      o.handshakeOnly = true;
    else if (a == "--gaps")
      o.gaps = need(i);
    else if (a == "--fps")
      o.fps = num(i);
    else if (a == "--gop")
      o.gop = integer(i);
    else if (a == "--ts-unit")
      o.tsUnit = need(i);
    else if (a == "--cpu-pid")
      o.cpuPid = static_cast<int>(integer(i));
    else if (a == "--interval")
      o.interval = num(i);
    else if (a == "--json")
      o.json = true;
    else if (a == "-q" || a == "--quiet")
      o.quiet = true;
    else if (!a.empty() && a[0] == '-')
      UsageError("unknown option " + a);
    else if (o.url.empty())
      o.url = a;
    else
      UsageError("more than one URL");
  }
  // From here on the options are checked together, after the last argument has been read.
  if (o.url.empty()) UsageError("no URL");
  if (o.viewers < 1) UsageError("-n must be at least 1");
  if (o.concurrency < 0) UsageError("--concurrency must be at least 1");
  if (o.rcvbuf < 0) UsageError("--rcvbuf must not be negative");
  // Has to follow the loop, since -n may stand after --concurrency. With -n 50 and no
  // --concurrency the limit becomes 50, so TakePlace on inFlight does not hold a viewer back.
  if (o.concurrency == 0) o.concurrency = o.viewers;
  if (o.gaps != "auto" && o.gaps != "timing" && o.gaps != "gop" && o.gaps != "off") UsageError("bad --gaps");
  if (o.tsUnit != "us" && o.tsUnit != "ms" && o.tsUnit != "ns") UsageError("bad --ts-unit");
  // Both sides have to agree. "--stall-after 5" alone gives true against false and is refused, and
  // so is "--stall-for 3" alone. A stall of 0 seconds counts as not given.
  if ((o.stallAfter >= 0) != (o.stallFor > 0)) UsageError("--stall-after and --stall-for go together");
  if (o.makeToken && o.inner.empty()) UsageError("--make-token needs --inner HOST:PORT");
  return true;
}

// ---- clocks and /proc ----------------------------------------------------------------

int64_t MonoUs() {
  // The monotonic clock does not jump when the system time is set, so timeouts, stalls, set-up
  // times and the window are measured with it. Its values mean nothing on another machine and
  // cannot be compared with RealNs.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int64_t RealNs() {
  // Wall-clock time, which can be compared with stamps made elsewhere. Feed gets it beside the
  // monotonic time of the same read.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// utime + stime of a process, all threads, in seconds; negative when unreadable.
double ProcCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces and parentheses, so counting
  // fields from the start of the line would go wrong. The search goes for the last ')' and skips
  // it and the blank after it. An unreadable file gives an empty string, no ')' and the result -1.
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream in(s.substr(rp + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both values are in clock ticks. With 100 ticks per second, a utime of 250 and a stime of 50
  // make 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t ProcRssKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The prefix is six characters long. atoll skips the blanks after it and stops at the unit, so
    // "VmRSS:    5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  // No such line, as when the process is gone or the file cannot be read. Callers test for >= 0
  // before they compute with the value.
  return -1;
}

double SelfCpuSeconds() {
  // RUSAGE_SELF covers the threads of this process together, so the workers' reading and decoding
  // is included, not just the calling thread.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Set by the signal handler and polled by Main's loop, which then leaves by its normal path, so an
// interrupted run still joins its workers and prints its figures.
std::atomic<bool> g_interrupted{false};
// Does nothing but store a flag, because little else is allowed in a signal handler: no locks, no
// allocation, no stdio.
void OnSignal(int) {
  g_interrupted.store(true);
}

// ---- workers -------------------------------------------------------------------------

// Viewers setting up at once (connect to handshake answer), whatever --concurrency says.
constexpr int kMaxSettingUp = 200;

// What Main and the workers have in common. Main fills opt, addr and addrLen before it starts a
// worker, and they stay unchanged from then on. The atomics are what may change during the run:
// Main writes stop and windowEpoch, the workers the two counts of places.
struct Shared {
  const Options* opt = nullptr;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::atomic<bool> stop{false};
  // Main adds one when the warm-up is over. A worker compares it with the value it saw last and
  // resets its viewers' windows on a difference, so no worker has to be called or waited for.
  std::atomic<int> windowEpoch{0};
  // Over every worker: viewers from their connect until they end, and those of them
  // still waiting for their handshake answer.
  std::atomic<int> inFlight{0};
  std::atomic<int> settingUp{0};
};

// Takes one of `cap` places of `n`; false when all are taken.
bool TakePlace(std::atomic<int>& n, int cap) {
  // A failed exchange loads the current value into cur, so the limit is tested again before the
  // next try. With cap 200 and n at 199, two workers may both try for 200: one gets it, the other
  // then sees 200 and returns false. A plain fetch_add could pass the limit for a moment.
  int cur = n.load();
  while (cur < cap) {
    if (n.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

// One thread with its own epoll set and a fixed share of the viewers. Between Start and Join a
// viewer is touched by its worker alone and so needs no lock. While the thread runs, Main uses
// just the two atomic counts and TakeInterval, and it reads the viewers after Join.
class Worker {
 public:
  // The 1 MiB buffer is shared by the worker's viewers. That works because the bytes of one read
  // are fed to their viewer before the next read overwrites them.
  explicit Worker(Shared* sh) : sh_(sh), buf_(1 << 20) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
      std::perror("epoll_create1");
      std::exit(1);
    }
  }
  // The thread has to be joined before this runs: it still uses epfd_, and destroying a
  // std::thread that is joinable terminates the process.
  ~Worker() { ::close(epfd_); }

  // To be called before Start, as the running thread walks viewers_ without a lock. The worker
  // does not own the viewer, which has to outlive it.
  void Add(Viewer* v) { viewers_.push_back(v); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Takes the figures of the last interval and starts the next one.
  void TakeInterval(IntervalStats& into) {
    std::lock_guard<std::mutex> g(ivMu_);
    into.c.Add(iv_.c);
    into.latency.Merge(iv_.latency);
    iv_.c = Counters{};
    iv_.latency.Reset();
  }

  // Viewers of this worker past their handshake and not yet ended, raised in afterFeed and lowered
  // in fail.
  std::atomic<int> playing{0};
  // Viewers of this worker that have ended for whatever reason. Main ends the run once the sum
  // over the workers reaches the viewer count.
  std::atomic<int> done{0};

 private:
  // The thread's loop. One pass starts viewers, waits for events, applies a newly opened window,
  // handles the events and then does the timed work.
  void Run() {
    const Options& o = *sh_->opt;
    std::vector<epoll_event> events(512);
    size_t nextIdle = 0;
    int localEpoch = sh_->windowEpoch.load();
    int64_t lastHouse = 0;
    while (!sh_->stop.load(std::memory_order_relaxed)) {
      // Start viewers while there is room in flight and among those setting up.
      while (nextIdle < viewers_.size()) {
        if (!TakePlace(sh_->inFlight, o.concurrency)) break;
        // The place in flight is already taken here and has to be given back when no set-up place
        // is free. Kept, it would be lost for the whole run, and enough such losses would stop new
        // viewers from starting.
        if (!TakePlace(sh_->settingUp, kMaxSettingUp)) {
          sh_->inFlight.fetch_sub(1);
          break;
        }
        startViewer(viewers_[nextIdle++]);
      }
      // The 10 ms limit is what makes the loop turn without traffic. Timeouts, pings, stalls, the
      // stop flag and free places for waiting viewers are noticed on a turn of the loop and not
      // through an event.
      int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 10);
      // After an interrupted wait n is -1, so the event loop below runs zero times and the pass
      // goes on to housekeeping.
      if (n < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        break;
      }
      // Taken after the wait, so TakeInterval is not held up by an idle worker, and kept to the
      // end of the pass, because Feed writes to iv_.
      std::lock_guard<std::mutex> g(ivMu_);
      // Before this pass's reads: whatever is read once the window is seen open counts.
      int epoch = sh_->windowEpoch.load(std::memory_order_acquire);
      if (epoch != localEpoch) {
        localEpoch = epoch;
        // Each viewer drops its figures from the warm-up here, on the thread that owns it, so the
        // reset cannot collide with a read.
        for (Viewer* v : viewers_) v->ResetWindow();
      }
      for (int i = 0; i < n; ++i) handle(static_cast<Viewer*>(events[i].data.ptr), events[i].events);
      int64_t now = MonoUs();
      // On a busy worker epoll_wait returns far more often than every 10 ms. This keeps the walk
      // over the whole list of viewers to at most about 100 times a second.
      if (now - lastHouse >= 10000) {
        lastHouse = now;
        for (Viewer* v : viewers_) housekeep(v, now, o);
      }
    }
  }

  // The viewer holds a place in flight and one among those setting up from here on.
  void startViewer(Viewer* v) {
    // The start of the set-up time and of the handshake timeout. The state has to leave kIdle
    // before the first possible fail(), since fail() reads from the state which places to give
    // back.
    v->tStart = MonoUs();
    v->state = ViewerState::kConnecting;
    int fd = ::socket(sh_->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fail(v, std::string("socket: ") + std::strerror(errno), true);
      return;
    }
    int one = 1;
    // Small messages such as the handshake request and the pings go out at once, not held back
    // until earlier bytes are acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Before the connect, so the window offered in the handshake already fits it.
    if (sh_->opt->rcvbuf > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sh_->opt->rcvbuf, sizeof sh_->opt->rcvbuf);
    // Stored before the connect so that fail() finds the descriptor and closes it when the connect
    // is refused at once.
    v->fd = fd;
    // The socket does not block, so EINPROGRESS is the usual answer. The outcome arrives as an
    // event, and handle() picks it up in state kConnecting.
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sh_->addr), sh_->addrLen);
    if (r < 0 && errno != EINPROGRESS) {
      fail(v, std::string("connect: ") + std::strerror(errno), true);
      return;
    }
    epoll_event ev{};
    // EPOLLOUT reports that the connect has finished. From the first write on, setEvents decides
    // what is waited for.
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.ptr = v;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Brings the epoll set in line with the viewer and has to be called after a change to stalled,
  // wantWrite or outPending. EPOLLOUT is asked for just while something waits to be written, as a
  // writable socket would otherwise wake the loop without pause. Leaving out EPOLLIN is how a
  // stall works: the kernel's buffer fills and TCP holds the sender back.
  void setEvents(Viewer* v) {
    epoll_event ev{};
    const bool out = !v->outPending.empty() || v->wantWrite;
    ev.events =
        (v->stalled ? 0u : static_cast<uint32_t>(EPOLLIN)) | (out ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.ptr = v;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, v->fd, &ev);
  }

  // The single way in which a viewer ends, normal endings included. Places and counts are given
  // back according to the state it was in, so this has to happen before the state becomes kDone.
  // The test at the top makes a second call harmless; without it the shared counts would fall
  // twice.
  void fail(Viewer* v, const std::string& why, bool connectFailed) {
    if (v->state == ViewerState::kDone) return;
    // Its places, taken when it started.
    if (v->state == ViewerState::kConnecting || v->state == ViewerState::kUpgrade ||
        v->state == ViewerState::kHandshake)
      sh_->settingUp.fetch_sub(1);
    if (v->state != ViewerState::kIdle) sh_->inFlight.fetch_sub(1);
    if (v->state == ViewerState::kPlaying) playing.fetch_sub(1);
    v->connectFailed = connectFailed;
    // A reason the viewer has set itself is kept, as it is closer to the cause than the caller's
    // text.
    if (v->endReason.empty()) v->endReason = why;
    v->state = ViewerState::kDone;
    v->tEnd = MonoUs();
    if (v->fd >= 0) {
      epoll_ctl(epfd_, EPOLL_CTL_DEL, v->fd, nullptr);
      ::close(v->fd);
      v->fd = -1;
    }
    // Comes last, after the descriptor is closed, because Main may end the run as soon as it sees
    // the last viewer counted.
    done.fetch_add(1);
  }

  // Writes as much as the socket takes; the rest waits for EPOLLOUT. Over wss, `bytes`
  // goes as one binary WebSocket message.
  bool send(Viewer* v, const std::string& bytes) {
    // Read before the new bytes are appended. If older bytes were waiting, EPOLLOUT is already
    // asked for and the new ones just queue behind them, which keeps the order. Otherwise they are
    // written right away. A false result means that the viewer has ended and the caller must leave
    // it alone.
    bool wasEmpty = v->outPending.empty();
    if (v->link) {
      v->link->Frame(bytes, v->outPending);
    } else {
      v->outPending += bytes;
    }
    if (!wasEmpty) return true;
    return flush(v);
  }

  bool flush(Viewer* v) {
    if (v->link) {
      WssLink::Step st = v->link->Write(v->outPending);
      if (st == WssLink::Step::kFailed) {
        fail(v, "write: " + v->link->Error(), false);
        return false;
      }
      // TLS may need the socket to become writable even when outPending is empty, so the wish is
      // kept in a flag of its own for setEvents.
      v->wantWrite = st == WssLink::Step::kWantWrite;
      setEvents(v);
      return true;
    }
    while (!v->outPending.empty()) {
      // A closed peer then shows up as an error from send and not as a SIGPIPE. The call may take
      // part of the data: of 1000 bytes it may accept 600, which are erased, and the next round
      // offers the other 400.
      ssize_t w = ::send(v->fd, v->outPending.data(), v->outPending.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        fail(v, std::string("write: ") + std::strerror(errno), false);
        return false;
      }
      v->outPending.erase(0, static_cast<size_t>(w));
    }
    // Runs after both outcomes: EPOLLOUT is asked for when bytes are left and dropped when the
    // queue is empty.
    setEvents(v);
    return true;
  }

  void handle(Viewer* v, uint32_t evs) {
    // Takes one viewer as far as its events allow, through connect, upgrade and handshake to
    // reading. After each step that can end the viewer the function returns, because fail() has
    // closed its socket by then.
    if (v->state == ViewerState::kDone) return;
    if (v->state == ViewerState::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      // A connect that does not block leaves its result in SO_ERROR. The event alone does not tell
      // success from failure, as a refused connect can also make the socket writable.
      getsockopt(v->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        fail(v, std::string("connect: ") + std::strerror(err), true);
        return;
      }
      if (!(evs & (EPOLLOUT | EPOLLIN))) return;
      // The moment the TCP connect was seen to be done. Over wss the TLS handshake and the upgrade
      // come after it, so they are not part of connect_ms.
      v->tConnected = MonoUs();
      if (v->cfg->wss) {
        v->state = ViewerState::kUpgrade;
        // The seed is raised for each link, so the viewers of one worker start from different
        // values.
        v->link = std::make_unique<WssLink>(v->cfg->tls, v->fd, v->cfg->wss, seed_++, v->cfg->verifyHost);
      } else {
        v->state = ViewerState::kHandshake;
        if (!send(v, v->cfg->handshake)) return;
      }
    }
    if (v->state == ViewerState::kUpgrade) {
      // TLS handshake, upgrade request and answer, then the ZLMP handshake request.
      WssLink::Step st = v->link->Advance();
      // Counted as a failed connect, like a refused TCP connect, because no ZLMP request has been
      // sent yet.
      if (st == WssLink::Step::kFailed) {
        fail(v, "wss: " + v->link->Error(), true);
        return;
      }
      // The upgrade takes several round trips. Until it is open the viewer stays in this state,
      // and the next event calls Advance again.
      if (st != WssLink::Step::kOpen) {
        v->wantWrite = st == WssLink::Step::kWantWrite;
        setEvents(v);
        return;
      }
      v->wantWrite = false;
      v->state = ViewerState::kHandshake;
      if (!send(v, v->cfg->handshake)) return;
      // epoll reports what is still in the socket, not what the link already holds. Pending data
      // is therefore read now and does not wait for an event that might not come.
      if (v->link->Pending()) readFrom(v);
      return;
    }
    // The link's unfinished write goes before new reads. This also covers a link that wants to
    // write while outPending is empty, which the test below would pass over.
    if (v->link && v->wantWrite && (evs & (EPOLLOUT | EPOLLIN))) {
      if (!flush(v)) return;
    }
    if ((evs & EPOLLOUT) && !v->outPending.empty()) {
      if (!flush(v)) return;
    }
    // Hang-ups and errors go through a read as well, since its result gives the reason for the
    // end. A stalled viewer does not read, so it does not notice the end before its stall is over.
    if ((evs & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !v->stalled) readFrom(v);
  }

  // After bytes were fed: the handshake answer moves the viewer on; false when it ended.
  // The answer is stamped with the read it came in, as the frames of that read are, so
  // it never comes out later than a frame read with it.
  bool afterFeed(Viewer* v, bool ok, int64_t readMonoUs) {
    // Done even when ok is false. A viewer that leaves at its handshake answer is first counted as
    // playing and then taken out by fail(), so the counts balance and its handshake time is kept.
    // The set-up place is given back here, and fail() does not do it again, because the state is
    // kPlaying by then.
    if (v->state == ViewerState::kHandshake && v->handshakeOk) {
      v->state = ViewerState::kPlaying;
      v->tHandshake = readMonoUs;
      sh_->settingUp.fetch_sub(1);
      playing.fetch_add(1);
      const Options& o = *sh_->opt;
      // Pings and the stall are timed from the handshake answer and not from the connect. nextPing
      // stays unset when pings are switched off, which housekeep tests.
      if (o.pingInterval > 0) v->nextPing = v->tHandshake + static_cast<int64_t>(o.pingInterval * 1e6);
      if (v->stalls) v->stallAt = v->tHandshake + static_cast<int64_t>(o.stallAfter * 1e6);
    }
    if (!ok) {
      fail(v, v->endReason.empty() ? "unreadable stream" : v->endReason, false);
      return false;
    }
    return true;
  }

  // The wss side of readFrom. Data comes through a callback, which can end the viewer in the
  // middle of a read. The flag `ended` carries that out, so that the loop does not go on with a
  // closed viewer.
  void readFromLink(Viewer* v) {
    // TLS records of up to 16 KiB: a few dozen per wake-up, so one busy viewer does not
    // starve the others (the socket stays readable, so epoll comes back to it).
    bool ended = false;
    auto onData = [&](const uint8_t* p, size_t n) {
      const int64_t now = MonoUs();
      bool ok = v->Feed(p, n, RealNs(), now, &iv_);
      if (!afterFeed(v, ok, now)) {
        ended = true;
        return false;
      }
      return true;
    };
    // With records of 16 KiB, 64 rounds come to about 1 MiB per wake-up.
    for (int round = 0; round < 64; ++round) {
      long r = v->link->Read(buf_.data(), buf_.size(), onData, v->outPending);
      if (ended) return;
      if (r < 0) {
        std::string why = v->link->Error();
        // Brings the wording in line with the plain TCP path, so the summary groups the same
        // ending under one reason for both transports.
        if (why == "closed by server" && v->state != ViewerState::kPlaying)
          why = "closed before the handshake answer";
        fail(v, why, false);
        return;
      }
      if (r == 0) break;
    }
    // Read is handed outPending and may leave something in it to send. Nothing else would ask for
    // EPOLLOUT after a read, so the flush is done here.
    if (!v->outPending.empty() || v->wantWrite) (void)flush(v);
  }

  // Plain TCP is read here and wss is passed on. Four reads of up to 1 MiB limit one wake-up to 4
  // MiB. What is left keeps the socket readable, and epoll reports it on the next pass.
  void readFrom(Viewer* v) {
    if (v->link) {
      readFromLink(v);
      return;
    }
    // Big reads; a few per wake-up so one busy viewer does not starve the others.
    for (int round = 0; round < 4; ++round) {
      ssize_t r = ::recv(v->fd, buf_.data(), buf_.size(), 0);
      // 0 is the peer's orderly close. Whether that is a normal end or a missing answer depends on
      // how far the viewer had come.
      if (r == 0) {
        fail(v, v->state == ViewerState::kPlaying ? "closed by server" : "closed before the handshake answer",
             false);
        return;
      }
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        fail(v, std::string("read: ") + std::strerror(errno), false);
        return;
      }
      const int64_t now = MonoUs();
      bool ok = v->Feed(buf_.data(), static_cast<size_t>(r), RealNs(), now, &iv_);
      if (!afterFeed(v, ok, now)) return;
      // A read that did not fill the buffer has most likely emptied the socket, so another recv
      // would just return EAGAIN. Bytes that arrive in between are reported by the next
      // epoll_wait.
      if (static_cast<size_t>(r) < buf_.size()) return;
    }
  }

  void housekeep(Viewer* v, int64_t now, const Options& o) {
    // One limit covers connect, upgrade and handshake together, counted from tStart. With the
    // default of 10 s, a viewer whose connect took 7 s has 3 s left for the rest.
    if (v->state == ViewerState::kConnecting || v->state == ViewerState::kUpgrade ||
        v->state == ViewerState::kHandshake) {
      if (now - v->tStart > static_cast<int64_t>(o.handshakeTimeout * 1e6)) {
        // A timeout in the connect or the upgrade counts as a failed connect. After the request
        // has gone out it counts as no handshake answer. Main reports the two apart.
        const bool connecting = v->state != ViewerState::kHandshake;
        fail(v,
             v->state == ViewerState::kConnecting ? "connect timed out"
             : v->state == ViewerState::kUpgrade  ? "no WebSocket upgrade"
                                                  : "no handshake answer",
             connecting);
      }
      return;
    }
    if (v->state != ViewerState::kPlaying) return;
    // Pings go on during a stall, since just the reading stops. The next one is set from now, not
    // from the planned time, so a late pass does not lead to several in a row.
    if (v->nextPing && now >= v->nextPing) {
      v->nextPing = now + static_cast<int64_t>(o.pingInterval * 1e6);
      auto body = zlmp::ZLMPMessagePackager::PackageHeartbeatPing(static_cast<int64_t>(o.pingInterval));
      auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PING, *body);
      if (!send(v, std::string(msg->begin(), msg->end()))) return;
    }
    // Clearing stallAt makes this a single stall per viewer. The change takes effect through
    // setEvents, which drops EPOLLIN.
    if (v->stalls && !v->stalled && v->stallAt && now >= v->stallAt) {
      v->stalled = true;
      v->stallAt = 0;
      v->stallUntil = now + static_cast<int64_t>(o.stallFor * 1e6);
      setEvents(v);
    } else if (v->stalled && now >= v->stallUntil) {
      v->stalled = false;
      // Adds the time really stalled, with the start worked back from stallUntil. For a stall of 5
      // s that began at 20.00 s and was seen to be over at 25.01 s, this is 25.01 - (25.00 - 5.00)
      // = 5.01 s.
      v->stallUs += now - (v->stallUntil - static_cast<int64_t>(o.stallFor * 1e6));
      // Asks for EPOLLIN again. Data that piled up in the kernel makes the socket readable at
      // once, so no extra read is needed here.
      setEvents(v);
    }
  }

  Shared* sh_;
  uint64_t seed_ = static_cast<uint64_t>(RealNs()) ^ reinterpret_cast<uintptr_t>(this);  // WebSocket masks
  int epfd_ = -1;
  std::vector<uint8_t> buf_;
  // Not owned: Main holds the viewers and keeps them until after the join.
  std::vector<Viewer*> viewers_;
  std::thread thread_;
  std::mutex ivMu_;  // held by the worker while it handles a round of events
  // Figures of this worker's viewers since the last TakeInterval, filled by Feed. They serve the
  // live line, and the final figures come from the viewers themselves.
  IntervalStats iv_;
};

// ---- output --------------------------------------------------------------------------

double Ms(uint64_t us) {
  return static_cast<double>(us) / 1000.0;
}

// Converts the histogram's microseconds to milliseconds. "negative" appears just when there are
// such values: the histogram counts them as 0, so they pull the percentiles down, and a reader has
// to know that the clocks disagreed.
json LatencyJson(const Histogram& h) {
  json j;
  j["count"] = h.Count();
  j["p50_ms"] = Ms(h.Quantile(0.50));
  j["p99_ms"] = Ms(h.Quantile(0.99));
  j["max_ms"] = Ms(h.Max());
  j["mean_ms"] = h.Mean() / 1000.0;
  if (h.Negative()) j["negative"] = h.Negative();
  return j;
}

json CountersJson(const Counters& c, double windowS) {
  json j;
  j["messages"] = c.messages;
  j["bytes"] = c.bytes;
  j["frames"] = c.frames;
  j["i_frames"] = c.iframes;
  j["p_frames"] = c.pframes;
  j["audio_frames"] = c.audio;
  j["other_frames"] = c.otherFrames;
  j["bad_frames"] = c.badFrames;
  j["gaps"] = c.gaps;
  // Decimal megabits: 12,500,000 bytes in a window of 10 s give 10 Mbit/s. A window that was never
  // opened has length 0 and yields 0.0 instead of a division by zero.
  j["mbit_s"] = windowS > 0 ? static_cast<double>(c.bytes) * 8 / 1e6 / windowS : 0.0;
  return j;
}

// The media-info record's codec byte.
std::string CodecName(uint32_t codec) {
  switch (codec) {
    case zlmp::kZAVCodecNone:
      return "none";
    case zlmp::kZAVCodecH264:
      return "h264";
    case zlmp::kZAVCodecH265:
      return "h265";
    default:
      // An unknown codec is shown by its number, so a new one still appears in the output.
      return std::to_string(codec);
  }
}

const char* PasswordName(PasswordState p) {
  switch (p) {
    case PasswordState::kNone:
      return "none";
    case PasswordState::kDecrypted:
      return "decrypted";
    case PasswordState::kFailed:
      return "failed";
    case PasswordState::kPlain:
      return "plain";
  }
  // Reached just for a value outside the enumeration, as the switch returns for each named state.
  return "none";
}

// Printable text as it is, anything else as hex.
std::string ShowBytes(const std::string& s) {
  // The test holds for signed and unsigned char: a byte of 0x80 or more is negative in the one
  // case and above 0x7f in the other. The hex form also keeps the JSON output working, because
  // dump() throws on text that is not valid UTF-8. The bytes 01 ff become "hex:01ff".
  bool printable = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (printable) return s;
  std::string out = "hex:";
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The format has to hold exactly one conversion for a double. A result longer than 63 characters
// is cut off.
std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Runs in a fixed order: token and URL, address, key and TLS, the one handshake request, the
// viewers and workers, the timed loop, and the figures after the join. The result is the exit
// status.
int Main(int argc, char** argv) {
  Options o;
  ParseArgs(argc, argv, o);

  // The URL, with the token from the options when it has none.
  std::string url = o.url;
  auto q = url.find('?');
  std::string base = q == std::string::npos ? url : url.substr(0, q);
  // The URL keeps its query just when neither --token nor --make-token is given. Otherwise the
  // query is cut off and replaced. With --make-token it is empty at first and is filled in once
  // the token has been signed, because the claims need the parsed URL.
  if (q != std::string::npos && o.token.empty() && !o.makeToken) {
    // keep the URL's token
  } else {
    url = base + "?token=" + o.token;
  }
  // A wss:// URL has the zlmp:// form under another scheme.
  const bool wss = url.rfind("wss://", 0) == 0;
  auto parsed = korva::playurl::ParseZlmpPlayUrl(wss ? "zlmp://" + url.substr(6) : url);
  if (!parsed.ok()) UsageError("bad URL: " + parsed.error().text());
  if (!wss && (!o.ca.empty() || o.insecure)) UsageError("--ca and --insecure are for wss:// URLs");
  if (o.makeToken) {
    korva::crypto::JwtClaims c;
    const std::string& mode = parsed->PlayMode;
    // The claims follow the play mode. Recordings carry a type and, further down, either a time
    // range or a file with a start position; live play carries the stream type instead.
    if (mode == "vod" || mode == "download" || mode == "down") c["type"] = o.vodType;
    c["device_id"] = parsed->StreamName;
    c["channel_id"] = o.channel;
    if (mode == "live") c["stream_type"] = o.streamType;
    c["expire_time"] = static_cast<int64_t>(std::time(nullptr)) + o.tokenTtl;
    c["inner_addr"] = o.inner;
    c["access_mode"] = o.accessMode;
    c["link_key"] = "";
    c["tenant_id"] = o.tenant;
    c["user_id"] = o.user;
    if (mode == "vod" || mode == "download" || mode == "down") {
      if (o.vodType == "time") {
        c["start_time"] = o.startTime;
        c["end_time"] = o.endTime;
      } else {
        c["file"] = o.file;
        c["start_pos"] = o.startPos;
      }
    }
    if (o.maxPlayDuration >= 0) c["max_play_duration"] = o.maxPlayDuration;
    auto tok = korva::crypto::JwtCreateToken(o.key, c);
    if (!tok.ok()) UsageError("token: " + tok.error().text());
    // Both places have to be updated: parsed->Token goes into the handshake request, url into the
    // wss path and the printed URL.
    parsed->Token = *tok;
    url = base + "?token=" + *tok;
  }
  WssTarget target;
  if (wss) {
    target.host = parsed->ServerIP;
    target.port = static_cast<int>(parsed->ServerPort);
    // Searching from position 6 skips the slashes of the scheme and finds the one after the host.
    // The path includes the query and so the token, which is why this comes after the signing.
    target.path = url.substr(url.find('/', 6));
  }
  // Leaves before the name is resolved, so a token can be made without a reachable server.
  if (o.printToken) {
    std::printf("%s\n", url.c_str());
    return 0;
  }

  // Resolve the server once for all viewers.
  Shared sh;
  sh.opt = &o;
  {
    // The family is left open, so IPv4 and IPv6 both work. The first result is used, and there is
    // no second try with another address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int r = getaddrinfo(parsed->ServerIP.c_str(), std::to_string(parsed->ServerPort).c_str(), &hints, &res);
    if (r != 0 || !res) {
      std::fprintf(stderr, "zlmp-play: cannot resolve %s: %s\n", parsed->ServerIP.c_str(), gai_strerror(r));
      return 1;
    }
    std::memcpy(&sh.addr, res->ai_addr, res->ai_addrlen);
    sh.addrLen = res->ai_addrlen;
    freeaddrinfo(res);
  }

  korva::crypto::RSAHelper rsa;
  // One key pair serves the whole run. Generating one per viewer would cost CPU time and distort
  // the set-up rates.
  if (!o.noKey) {
    if (auto e = rsa.GenRSAKey()) {
      std::fprintf(stderr, "zlmp-play: key generation failed: %s\n", e.text().c_str());
      return 1;
    }
  }

  // Outlives the viewers, whose links use it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tlsContext(nullptr, SSL_CTX_free);
  // The one configuration the viewers share by pointer. It has to be complete before they are made
  // and holds pointers to locals of Main, such as target, rsa and the TLS context, which are
  // declared earlier and so are destroyed after the viewers.
  ViewerConfig vc;
  vc.host = parsed->ServerIP;
  vc.port = static_cast<int>(parsed->ServerPort);
  if (wss) {
    std::string err;
    tlsContext.reset(NewWssContext(o.ca, o.insecure, err));
    vc.tls = tlsContext.get();
    if (!vc.tls) {
      std::fprintf(stderr, "zlmp-play: %s\n", err.c_str());
      return 1;
    }
    vc.wss = &target;
    vc.verifyHost = !o.insecure;
  }
  vc.sentKey = !o.noKey;
  vc.rsa = &rsa;
  vc.keepPassword = o.showPassword;
  vc.firstFrameOnly = o.firstFrameOnly;
  // Closed when Main returns. It is declared before the viewers, so the file is still open while
  // they exist.
  std::unique_ptr<FILE, int (*)(FILE*)> outFile(nullptr, std::fclose);
  if (!o.out.empty()) {
    outFile.reset(std::fopen(o.out.c_str(), "wb"));
    if (!outFile) {
      std::fprintf(stderr, "zlmp-play: cannot write %s\n", o.out.c_str());
      return 1;
    }
    vc.out = outFile.get();
  }
  vc.handshakeOnly = o.handshakeOnly;
  // Nanoseconds per unit of the frame stamps: 1000000 for ms, 1 for ns and 1000 for us.
  vc.tsScaleNs = o.tsUnit == "ms" ? 1000000 : o.tsUnit == "ns" ? 1 : 1000;
  // Live play is paced, so the spacing of the stamps shows missing frames. Other modes may be sent
  // as fast as possible, where counting the P frames of a group is what works.
  std::string gaps = o.gaps == "auto" ? (parsed->PlayMode == "live" ? "timing" : "gop") : o.gaps;
  vc.gaps.mode = gaps == "timing" ? GapMode::kTiming : gaps == "gop" ? GapMode::kGop : GapMode::kOff;
  // 25 frames per second give 40000 us between frames.
  vc.gaps.intervalUs = o.fps > 0 ? static_cast<int64_t>(1e6 / o.fps) : 0;
  vc.gaps.gop = o.gop;
  {
    // Packed once and sent unchanged by each viewer, so they all present the same token, role and
    // public key.
    auto body = zlmp::ZLMPMessagePackager::PackageHandshakeReq(
        parsed->PlayMode, parsed->StreamName, parsed->Token, o.role, o.noKey ? "" : rsa.GetPublicKey());
    if (!body.ok()) UsageError("handshake: " + body.error().text());
    auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ, *body);
    if (!msg.ok()) UsageError("handshake: " + msg.error().text());
    vc.handshake.assign(msg->begin(), msg->end());
    // Just a warning: the request is sent all the same, and the run shows how the relay takes it.
    if (vc.handshake.size() > zlmp::kZLMPClientReaderBufSize) {
      std::fprintf(stderr, "zlmp-play: warning: handshake request of %zu bytes exceeds the relay's %zu\n",
                   vc.handshake.size(), zlmp::kZLMPClientReaderBufSize);
    }
  }

  int threads = o.threads > 0 ? o.threads : std::min(o.viewers, 4);
  // No more threads than viewers and at least one, so no worker is left without a viewer. -n 10
  // without --threads gives 4 threads, and -n 2 --threads 8 gives 2.
  threads = std::max(1, std::min(threads, o.viewers));
  std::vector<std::unique_ptr<Viewer>> viewers;
  viewers.reserve(o.viewers);
  int stallCount =
      o.stallAfter >= 0 ? (o.stallViewers < 0 ? o.viewers : std::min(o.stallViewers, o.viewers)) : 0;
  for (int i = 0; i < o.viewers; ++i) {
    viewers.push_back(std::make_unique<Viewer>(i, &vc));
    // The viewers with the lowest numbers stall. With --stall-viewers 3 these are 0, 1 and 2.
    viewers.back()->stalls = i < stallCount;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(&sh));
  // Dealt out in turn, which also spreads the stalling viewers. With 10 viewers and 4 threads,
  // worker 0 gets viewers 0, 4 and 8.
  for (int i = 0; i < o.viewers; ++i) workers[i % threads]->Add(viewers[i].get());

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // The plain path already passes MSG_NOSIGNAL. This covers other writes to a closed socket, which
  // would otherwise kill the process instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);

  // Taken before the first connect, so the difference to rssAfter holds the cost of the viewers'
  // sessions. Unlike the CPU time it is not taken again when the warm-up ends.
  int64_t rssBefore = o.cpuPid ? ProcRssKb(o.cpuPid) : -1;
  int64_t t0 = MonoUs();
  for (auto& w : workers) w->Start();

  // The measurement window.
  bool windowOpen = o.warmup <= 0;
  int64_t winStart = t0;
  double targetCpu0 = o.cpuPid ? ProcCpuSeconds(o.cpuPid) : -1;
  double selfCpu0 = SelfCpuSeconds();

  IntervalStats line;
  int64_t nextLine = o.interval > 0 ? t0 + static_cast<int64_t>(o.interval * 1e6) : 0;
  int64_t lastLine = t0;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int64_t now = MonoUs();
    if (!windowOpen && now - t0 >= static_cast<int64_t>(o.warmup * 1e6)) {
      windowOpen = true;
      // Time and CPU readings are taken right after the epoch is raised, so that they cover the
      // same stretch as the counters, which the workers restart on their next pass.
      sh.windowEpoch.fetch_add(1);
      winStart = now;
      targetCpu0 = o.cpuPid ? ProcCpuSeconds(o.cpuPid) : -1;
      selfCpu0 = SelfCpuSeconds();
    }
    if (nextLine && now >= nextLine) {
      // TakeInterval adds to what is there, so the sum is cleared before the workers are asked.
      line.c = Counters{};
      line.latency.Reset();
      for (auto& w : workers) w->TakeInterval(line);
      int playing = 0;
      for (auto& w : workers) playing += w->playing.load();
      // The real length of the interval, since the loop looks at the clock about every 5 ms. The
      // rate is divided by this and not by the nominal --interval.
      double secs = static_cast<double>(now - lastLine) / 1e6;
      lastLine = now;
      // Counted from the planned time, so small delays do not add up and the lines keep their
      // rhythm.
      nextLine += static_cast<int64_t>(o.interval * 1e6);
      std::fprintf(
          stderr,
          "%7.1fs  viewers %d/%d  msgs %llu  frames %llu (I %llu)  %.2f Mbit/s  gaps %llu  "
          "latency p50 %.2f ms p99 %.2f ms\n",
          static_cast<double>(now - t0) / 1e6, playing, o.viewers,
          static_cast<unsigned long long>(line.c.messages), static_cast<unsigned long long>(line.c.frames),
          static_cast<unsigned long long>(line.c.iframes), static_cast<double>(line.c.bytes) * 8 / 1e6 / secs,
          static_cast<unsigned long long>(line.c.gaps), Ms(line.latency.Quantile(0.5)),
          Ms(line.latency.Quantile(0.99)));
    }
    int finished = 0;
    for (auto& w : workers) finished += w->done.load();
    if (finished == o.viewers) break;
    if (o.duration > 0 && now - t0 >= static_cast<int64_t>(o.duration * 1e6)) break;
    if (g_interrupted.load()) break;
  }
  // The end time and the second CPU and memory readings come before the stop, while sessions are
  // still open. The time the workers take to finish is thus left out of the window.
  int64_t winEnd = MonoUs();
  double targetCpu1 = o.cpuPid ? ProcCpuSeconds(o.cpuPid) : -1;
  double selfCpu1 = SelfCpuSeconds();
  int64_t rssAfter = o.cpuPid ? ProcRssKb(o.cpuPid) : -1;
  sh.stop.store(true);
  // From here on the worker threads are gone, and their viewers can be read without a lock.
  for (auto& w : workers) w->Join();
  double windowS = windowOpen ? static_cast<double>(winEnd - winStart) / 1e6 : 0.0;

  // ---- figures --------------------------------------------------------------------
  Counters all, keep, stalled;
  Histogram latKeep, latAll, headKeep, setupFirst, setupHandshake, answerToPicture;
  int connected = 0, handshakes = 0, failed = 0, connectFailed = 0, noAnswer = 0;
  int pwDecrypted = 0, pwFailed = 0, pwPlain = 0, pwNone = 0;
  size_t pwLen = 0;
  int64_t firstStart = INT64_MAX, lastFirstFrame = 0, lastAccepted = 0;
  int firstFrames = 0, accepted = 0;
  json perViewer = json::array();
  for (auto& vp : viewers) {
    Viewer& v = *vp;
    // A viewer that is still stalled at the end did not reach the place in housekeep where the
    // time is added, so its share up to winEnd is added here.
    if (v.state == ViewerState::kPlaying && v.stalled)
      v.stallUs += winEnd - (v.stallUntil - static_cast<int64_t>(o.stallFor * 1e6));
    all.Add(v.total);
    latAll.Merge(v.latency);
    // Viewers that stall on purpose are kept apart, because their gaps and latencies would hide
    // how the others fared.
    if (v.stalls) {
      stalled.Add(v.total);
    } else {
      keep.Add(v.total);
      latKeep.Merge(v.latency);
      headKeep.Merge(v.headLatency);
    }
    if (v.tConnected) ++connected;
    if (v.handshakeOk) ++handshakes;
    // Includes viewers that were not started or were still setting up when the run ended. Each
    // failure is then counted once, as connect failed or as no answer, so those two add up to
    // `failed`.
    bool bad = v.connectFailed || !v.handshakeOk;
    if (bad) ++failed;
    if (v.connectFailed)
      ++connectFailed;
    else if (!v.handshakeOk)
      ++noAnswer;
    switch (v.password) {
      case PasswordState::kDecrypted:
        ++pwDecrypted;
        // The length of the last viewer with a readable password stands for the whole run in the
        // summary. The JSON also gives it per viewer.
        pwLen = v.passwordLen;
        break;
      case PasswordState::kFailed:
        ++pwFailed;
        break;
      case PasswordState::kPlain:
        ++pwPlain;
        pwLen = v.passwordLen;
        break;
      case PasswordState::kNone:
        ++pwNone;
        break;
    }
    // tStart is 0 for a viewer that was not started. Without the test it would become the minimum
    // and stretch the set-up span back to the clock's zero.
    if (v.tStart) firstStart = std::min(firstStart, v.tStart);
    if (v.tFirstFrame) {
      ++firstFrames;
      lastFirstFrame = std::max(lastFirstFrame, v.tFirstFrame);
      setupFirst.Record(v.tFirstFrame - v.tStart);
    }
    if (v.tHandshake) setupHandshake.Record(v.tHandshake - v.tStart);
    if (v.tHandshake && v.tFirstPicture) answerToPicture.Record(v.tFirstPicture - v.tHandshake);
    // Only a session the relay took counts as set up.
    if (v.tHandshake && v.handshakeResult == 0) {
      ++accepted;
      lastAccepted = std::max(lastAccepted, v.tHandshake);
    }

    json j;
    j["id"] = v.id;
    j["state"] = v.state == ViewerState::kDone      ? "ended"
                 : v.state == ViewerState::kPlaying ? "playing"
                                                    : "setting up";
    j["end_reason"] = !v.endReason.empty()            ? v.endReason
                      : v.state == ViewerState::kIdle ? "not started"
                      : o.duration > 0                ? "duration"
                                                      : "stopped";
    j["handshake"] = v.handshakeOk;
    j["handshake_result"] = v.handshakeResult;
    j["server_key"] = v.serverKey;
    j["password"] = PasswordName(v.password);
    j["password_len"] = v.passwordLen;
    if (v.password == PasswordState::kFailed) j["password_error"] = v.passwordError;
    if (o.showPassword && (v.password == PasswordState::kDecrypted || v.password == PasswordState::kPlain))
      j["password_text"] = ShowBytes(v.passwordText);
    j["counts"] = CountersJson(v.total, windowS);
    j["latency"] = LatencyJson(v.latency);
    j["latency_frame_start"] = LatencyJson(v.headLatency);
    j["pongs"] = v.pongs;
    j["traces"] = v.traces;
    if (!v.lastTrace.empty()) j["last_trace"] = v.lastTrace;
    json other = json::object();
    for (auto& [t, n] : v.otherTypes) {
      // "0x" with four digits and the closing zero takes 7 bytes.
      char k[8];
      std::snprintf(k, sizeof k, "0x%04x", t);
      other[k] = n;
    }
    j["other_messages"] = other;
    j["stalls"] = v.stalls;
    if (v.stalls) j["stalled_s"] = static_cast<double>(v.stallUs) / 1e6;
    // In these fields -1 says that the viewer did not get that far, which a real time of 0 ms
    // could not be told from.
    j["connect_ms"] = v.tConnected ? Ms(v.tConnected - v.tStart) : -1.0;
    j["handshake_ms"] = v.tHandshake ? Ms(v.tHandshake - v.tStart) : -1.0;
    j["first_frame_ms"] = v.tFirstFrame ? Ms(v.tFirstFrame - v.tStart) : -1.0;
    // From the handshake answer to the first I frame: how long the viewer saw no picture.
    j["first_picture_ms"] = v.tHandshake && v.tFirstPicture ? Ms(v.tFirstPicture - v.tHandshake) : -1.0;
    j["handshake_wall_us"] = v.handshakeWallUs;
    j["first_frame_stamp_us"] = v.firstFrameStampUs;
    j["video"] = {{"codec", CodecName(v.video.codec)},
                  {"fps", v.video.fps},
                  {"width", v.video.width},
                  {"height", v.video.height}};
    perViewer.push_back(std::move(j));
  }
  // From the earliest start of a viewer to the last first frame. 500 first frames within 2.5 s
  // give 200 set-ups per second. With no first frame the span and the rate are 0.
  double setupSpan = firstFrames ? static_cast<double>(lastFirstFrame - firstStart) / 1e6 : 0;
  double setupRate = setupSpan > 0 ? firstFrames / setupSpan : 0;
  double acceptSpan = accepted ? static_cast<double>(lastAccepted - firstStart) / 1e6 : 0;
  double acceptRate = acceptSpan > 0 ? accepted / acceptSpan : 0;
  // -1 when the process could not be read at either end, for instance because it exited during the
  // run.
  double targetCpu = (o.cpuPid && targetCpu0 >= 0 && targetCpu1 >= 0) ? targetCpu1 - targetCpu0 : -1;
  // Decimal gigabits over the viewers together, stalled ones included, since the process under
  // test had work with them as well. 2.5 GB are 20 Gbit, so 5 CPU seconds come to 0.25 per Gbit.
  double gbit = static_cast<double>(all.bytes) * 8 / 1e9;

  if (o.json) {
    json out;
    // The URL without its query, so the token does not end up in saved results.
    out["url"] = base;
    out["mode"] = parsed->PlayMode;
    out["viewers"] = o.viewers;
    out["threads"] = threads;
    out["gap_mode"] = gaps;
    out["window_s"] = windowS;
    out["connected"] = connected;
    out["handshakes"] = handshakes;
    out["failed"] = failed;
    out["connect_failed"] = connectFailed;
    out["no_handshake_answer"] = noAnswer;
    out["password"] = {{"decrypted", pwDecrypted},
                       {"failed", pwFailed},
                       {"plain", pwPlain},
                       {"none", pwNone},
                       {"length", pwLen}};
    json agg;
    agg["all"] = CountersJson(all, windowS);
    agg["all"]["latency"] = LatencyJson(latAll);
    agg["keeping_up"] = CountersJson(keep, windowS);
    agg["keeping_up"]["viewers"] = o.viewers - stallCount;
    agg["keeping_up"]["latency"] = LatencyJson(latKeep);
    agg["keeping_up"]["latency_frame_start"] = LatencyJson(headKeep);
    agg["stalled"] = CountersJson(stalled, windowS);
    agg["stalled"]["viewers"] = stallCount;
    out["aggregate"] = agg;
    json setup;
    setup["first_frames"] = firstFrames;
    setup["span_s"] = setupSpan;
    setup["rate_per_s"] = setupRate;
    setup["accepted"] = accepted;
    setup["accepted_span_s"] = acceptSpan;
    setup["accepted_rate_per_s"] = acceptRate;
    setup["to_handshake"] = LatencyJson(setupHandshake);
    setup["to_first_frame"] = LatencyJson(setupFirst);
    setup["answer_to_first_picture"] = LatencyJson(answerToPicture);
    out["setup"] = setup;
    if (o.cpuPid) {
      json t;
      t["pid"] = o.cpuPid;
      t["cpu_s"] = targetCpu;
      t["cpu_s_per_gbit"] = gbit > 0 && targetCpu >= 0 ? targetCpu / gbit : -1.0;
      t["rss_kb_before"] = rssBefore;
      t["rss_kb_after"] = rssAfter;
      t["rss_kb_per_viewer"] =
          rssBefore >= 0 && rssAfter >= 0 ? static_cast<double>(rssAfter - rssBefore) / o.viewers : -1.0;
      out["target"] = t;
    }
    if (vc.out) out["out_bytes"] = viewers.empty() ? 0 : viewers.front()->outBytes;
    out["self_cpu_s"] = selfCpu1 - selfCpu0;
    out["per_viewer"] = std::move(perViewer);
    // A single line on stdout. The live lines and error messages go to stderr, so the output can
    // be piped straight into a JSON reader.
    std::cout << out.dump() << std::endl;
  } else if (!o.quiet) {
    std::ostringstream s;
    s << "zlmp-play: " << o.viewers << " viewer(s), " << base << " (mode " << parsed->PlayMode << "), "
      << Fmt("%.1f", windowS) << " s measured\n";
    s << "  handshake answered " << handshakes << "/" << o.viewers;
    if (connectFailed) s << ", connect failed " << connectFailed;
    if (noAnswer) s << ", no answer " << noAnswer;
    s << "\n  media password: ";
    if (pwDecrypted) s << "decrypted " << pwDecrypted << " (" << pwLen << " bytes) ";
    if (pwPlain) s << "plain " << pwPlain << " (" << pwLen << " bytes) ";
    if (pwFailed) s << "decryption FAILED " << pwFailed << " ";
    if (pwNone) s << "none received " << pwNone;
    s << "\n";
    // Prints the password of the first viewer that has a readable one and stops there. The JSON
    // output lists it per viewer.
    if (o.showPassword) {
      for (auto& vp : viewers) {
        if (vp->password == PasswordState::kDecrypted || vp->password == PasswordState::kPlain) {
          s << "  password: " << ShowBytes(vp->passwordText) << "\n";
          break;
        }
      }
    }
    s << "  messages " << all.messages << "  frames " << all.frames << " (I " << all.iframes << ", P "
      << all.pframes << ", audio " << all.audio << ")  " << Fmt("%.1f", static_cast<double>(all.bytes) / 1e6)
      << " MB  " << Fmt("%.2f", windowS > 0 ? static_cast<double>(all.bytes) * 8 / 1e6 / windowS : 0)
      << " Mbit/s\n";
    // The main figure leaves out the stalled viewers, whose gaps are expected and follow
    // separately.
    s << "  gaps " << keep.gaps << " (" << gaps << ", viewers keeping up)";
    if (stallCount) s << ", " << stalled.gaps << " at the " << stallCount << " stalled";
    s << "  bad frames " << all.badFrames << "\n";
    s << "  latency p50 " << Fmt("%.2f", Ms(latKeep.Quantile(0.5))) << " ms  p99 "
      << Fmt("%.2f", Ms(latKeep.Quantile(0.99))) << " ms  max " << Fmt("%.2f", Ms(latKeep.Max())) << " ms  ("
      << latKeep.Count() << " frames, to the last byte)\n";
    s << "  to frame start p50 " << Fmt("%.2f", Ms(headKeep.Quantile(0.5))) << " ms  p99 "
      << Fmt("%.2f", Ms(headKeep.Quantile(0.99))) << " ms  max " << Fmt("%.2f", Ms(headKeep.Max()))
      << " ms\n";
    s << "  set-up to first frame p50 " << Fmt("%.1f", Ms(setupFirst.Quantile(0.5))) << " ms  p99 "
      << Fmt("%.1f", Ms(setupFirst.Quantile(0.99))) << " ms  max " << Fmt("%.1f", Ms(setupFirst.Max()))
      << " ms  " << Fmt("%.1f", setupRate) << " set-ups/s\n";
    if (answerToPicture.Count()) {
      s << "  handshake answer to first I frame p50 " << Fmt("%.1f", Ms(answerToPicture.Quantile(0.5)))
        << " ms  p99 " << Fmt("%.1f", Ms(answerToPicture.Quantile(0.99))) << " ms  max "
        << Fmt("%.1f", Ms(answerToPicture.Max())) << " ms\n";
    }
    if (!viewers.empty() && viewers.front()->video.codec) {
      const VideoInfo& vi = viewers.front()->video;
      s << "  video " << CodecName(vi.codec) << " " << vi.width << "x" << vi.height << " at " << vi.fps
        << " fps\n";
    }
    if (vc.out) s << "  wrote " << viewers.front()->outBytes << " bytes of video to " << o.out << "\n";
    s << "  set-up to handshake answer p50 " << Fmt("%.1f", Ms(setupHandshake.Quantile(0.5))) << " ms  p99 "
      << Fmt("%.1f", Ms(setupHandshake.Quantile(0.99))) << " ms  max "
      << Fmt("%.1f", Ms(setupHandshake.Max())) << " ms  " << Fmt("%.1f", acceptRate) << " accepted/s\n";
    if (o.cpuPid) {
      s << "  pid " << o.cpuPid << ": cpu " << Fmt("%.2f", targetCpu) << " core-s, "
        << Fmt("%.3f", gbit > 0 ? targetCpu / gbit : 0) << " core-s/Gbit, rss " << rssBefore << " -> "
        << rssAfter << " kB\n";
    }
    s << "  zlmp-play cpu " << Fmt("%.2f", selfCpu1 - selfCpu0) << " core-s\n";
    // Adds up the unhandled message types over the viewers. The map is sorted, so the types are
    // listed in rising order.
    std::map<uint16_t, uint64_t> other;
    for (auto& vp : viewers)
      for (auto& [t, n] : vp->otherTypes) other[t] += n;
    if (!other.empty()) {
      s << "  other messages:";
      for (auto& [t, n] : other) {
        char k[8];
        std::snprintf(k, sizeof k, "0x%04x", t);
        s << " " << k << " x" << n;
      }
      s << "\n";
    }
    // Equal reasons are counted together, so a thousand viewers closed by the server take one
    // line. Viewers that were still running have no reason and are not listed.
    std::map<std::string, int> reasons;
    for (auto& vp : viewers)
      if (!vp->endReason.empty()) ++reasons[vp->endReason];
    for (auto& [r, n] : reasons) s << "  ended: " << r << " (" << n << ")\n";
    std::cout << s.str() << std::flush;
  }
  // One failed viewer is enough for status 1, whatever the others reached. Gaps and bad frames do
  // not change the status.
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace zlmpplay

int main(int argc, char** argv) {
  return zlmpplay::Main(argc, argv);
}
