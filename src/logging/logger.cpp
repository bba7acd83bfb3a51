#include "logging/logger.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include "logging/plain.h"

namespace korva::logging {
namespace {

constexpr size_t kWriterBufferSize = 262144;
// A buffer whose text has reached this size is deleted instead of pooled, so a few long records do
// not pin memory.
constexpr size_t kMaxPooledRecord = 256;
// 50 MiB.
constexpr uint64_t kDefaultMaxSize = 52428800;

// A level outside 0 to 4 becomes kFatal, so -1 and 7 have the same effect.
Severity LevelToSeverity(int64_t level) {
  if (level < 0 || level > 4) return kFatal;
  return static_cast<Severity>(level);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// The stack of the calling thread, one frame a line.
std::string StackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out = "thread " + std::to_string(::gettid()) + " [running]:\n";
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    // backtrace_symbols returns null when it cannot allocate; the frames are then listed as "?".
    // The names live in the same block as the array, so one free releases them all.
    out += syms ? syms[i] : "?";
    out += "\n";
  }
  std::free(syms);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  return out;
}

bool IsControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

// Keeps a message on one line, so that its content cannot start what looks like a new record. Text
// before from, the header, is left alone. The message "a\nb\n" comes out as a, a backslash, n, b
// and the final newline.
void EscapeControlBytes(std::string& text, size_t from) {
  // The record's own terminating newline stays; every other control byte is written out.
  size_t end = text.size();
  if (end > from && text[end - 1] == '\n') --end;
  size_t i = from;
  while (i < end && !IsControlByte(static_cast<unsigned char>(text[i]))) ++i;
  if (i == end) return;  // the common case: nothing to change, nothing allocated
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, i);
  static constexpr char kHex[] = "0123456789abcdef";
  for (; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsControlByte(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Restores the newline set aside at the start, or adds nothing when the text had none.
  out.append(text, end, std::string::npos);
  text.swap(out);
}

namespace {

// The local time of one second, kept for reuse. The initial -1 matches no time from 1970 on, so
// the first use fills it.
struct BrokenDownTime {
  int64_t second = -1;
  std::tm tm{};
};

}  // namespace

// The file records go to, behind a 256 KiB buffer. A write that fails (a full disk) loses
// only the records it could not write; the next one tries again.
struct Logger::Writer {
  int fd = -1;
  std::string path;
  std::vector<char> buf = std::vector<char>(kWriterBufferSize);
  size_t used = 0;
  uint64_t nbytes = 0;
  char created[5] = {0, 0, 0, 0, 0};  // "MM-DD" of the file's creation
  bool midRecord = false;             // a failed write left the file inside a record

  // What a failed write lost.
  struct Loss {
    korva::Error error;
    uint64_t records = 0;
  };

  ~Writer() {
    if (fd >= 0) ::close(fd);
  }
  // Writes p[0..n); on failure `written` says how much went out.
  korva::Error WriteAll(const char* p, size_t n, size_t& written) {
    written = 0;
    while (written < n) {
      ssize_t w = ::write(fd, p + written, n - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return korva::Error("write " + path + ": " + ErrnoText(errno));
      }
      written += static_cast<size_t>(w);
    }
    return {};
  }
  // Writes p[0..n) after ending a record a failed write cut short; what cannot be written
  // is dropped and counted by its line ends (every record ends with one).
  Loss Write(const char* p, size_t n) {
    size_t written = 0;
    if (midRecord) {
      if (korva::Error e = WriteAll("\n", 1, written)) return drop(std::move(e), p, n);
      midRecord = false;
    }
    korva::Error e = WriteAll(p, n, written);
    if (!e) return {};
    // The file keeps whole records: the part of one that went out is cut off again (or,
    // failing that, ended by a newline before the next write).
    const size_t tail = written - (std::string_view(p, written).find_last_of('\n') + 1);
    if (tail > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(tail) && ::ftruncate(fd, end - static_cast<off_t>(tail)) == 0 &&
          ::lseek(fd, end - static_cast<off_t>(tail), SEEK_SET) >= 0) {
        written -= tail;
      } else {
        midRecord = true;
      }
    }
    return drop(std::move(e), p + written, n - written);
  }
  Loss drop(korva::Error e, const char* p, size_t n) {
    Loss l{std::move(e), static_cast<uint64_t>(std::count(p, p + n, '\n'))};
    nbytes -= std::min<uint64_t>(nbytes, n);
    return l;
  }
  Loss Flush() {
    if (used == 0) return {};
    Loss l = Write(buf.data(), used);
    used = 0;
    return l;
  }
  // Buffers the record; a full buffer is written first. A record the buffer cannot hold
  // goes out at once.
  Loss Append(std::string_view s) {
    Loss l;
    if (s.size() > buf.size() - used) {
      l = Flush();
      if (s.size() >= buf.size()) {
        Loss direct = Write(s.data(), s.size());
        if (direct.error) {
          direct.records += l.records;
          return direct;
        }
        return l;
      }
    }
    std::memcpy(buf.data() + used, s.data(), s.size());
    used += s.size();
    return l;
  }
};

Logger::Logger(Options options) : opt_(std::move(options)) {
  pid_ = opt_.pid ? opt_.pid : static_cast<int>(::getpid());
  if (flags::FlagSet* f = opt_.flags) {
    f->BoolVar(&to_stderr_, "logtostderr", false, "log to standard error instead of files");
    f->BoolVar(&daily_rolling_, "dailyRolling", false, " weather to handle log files daily");
    f->BoolVar(&also_to_stderr_, "alsologtostderr", false, "log to standard error as well as files");
    f->Var("v", "value", "", "log level for V logs", [this](const std::string& v) -> korva::Error {
      int64_t x = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), x);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return korva::Error("parse error");
      verbosity_ = x;
      return {};
    });
    f->Var("stderrthreshold", "value", "", "logs at or above this threshold go to stderr",
           [this](const std::string& v) -> korva::Error {
             for (size_t i = 0; i < kSeverityNames.size(); ++i) {
               if (strcasecmp(v.c_str(), std::string(kSeverityNames[i]).c_str()) == 0) {
                 stderr_threshold_ = static_cast<Severity>(i);
                 return {};
               }
             }
             // Or any 32-bit number, signed: below DEBUG every record goes to stderr,
             // above FATAL none does.
             std::string_view digits = v;
             if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
             int32_t x = 0;
             auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
             if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
               return korva::Error("parse error");
             }
             stderr_threshold_ = static_cast<Severity>(x);
             return {};
           });
    f->Var("vmodule", "value", "", "comma-separated list of pattern=N settings for file-filtered logging",
           [this](const std::string& v) -> korva::Error {
             // Only checked and kept: no record of the service is filtered by verbosity.
             size_t start = 0;
             while (start <= v.size() && !v.empty()) {
               size_t comma = v.find(',', start);
               std::string item =
                   v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
               auto eq = item.find('=');
               if (!item.empty() && (eq == std::string::npos || eq == 0))
                 return korva::Error("syntax error: expect comma-separated list of filename=N");
               if (comma == std::string::npos) break;
               start = comma + 1;
             }
             vmodule_ = v;
             return {};
           });
    f->Var("log_backtrace_at", "value", "", "when logging hits line file:N, emit a stack trace",
           [this](const std::string& v) -> korva::Error {
             if (v.empty()) {
               trace_file_.clear();
               trace_line_ = 0;
               return {};
             }
             auto colon = v.rfind(':');
             if (colon == std::string::npos || colon == 0) return korva::Error("syntax error: expect file:N");
             int64_t line = 0;
             auto r = std::from_chars(v.data() + colon + 1, v.data() + v.size(), line);
             if (r.ec != std::errc() || r.ptr != v.data() + v.size() || line <= 0) {
               return korva::Error("syntax error: expect file:N");
             }
             trace_file_ = v.substr(0, colon);
             trace_line_ = line;
             return {};
           });
    f->StringVar(&log_dir_, "log_dir", "", "If non-empty, write log files in this directory");
  }
  if (opt_.flush_daemon) {
    flusher_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "korva-log");
      FlushDaemon();
    });
  }
}

// The flusher is stopped and joined before mu_ is taken: it may need mu_ to finish a flush, and
// joining with the lock held would deadlock.
Logger::~Logger() {
  {
    std::lock_guard lk(stop_mu_);
    // Set under stop_mu_ so that the flusher cannot miss the notification between testing stop_
    // and going to sleep.
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard lk(mu_);
  FlushLocked(false);
  while (free_list_) {
    Buffer* b = free_list_;
    free_list_ = b->next;
    delete b;
  }
}

bool Logger::CommandLineParsed() const {
  return opt_.flags == nullptr || opt_.flags->Parsed();
}

void Logger::Init(int64_t level, const std::string& dir, bool daily_rolling, uint64_t max_size) {
  // Parsing comes first because it writes log_dir_ and daily_rolling_ too; the arguments of Init
  // then replace those values.
  if (opt_.flags && !opt_.flags->Parsed()) opt_.flags->Parse(opt_.flags->Args());
  SetLevel(level);
  std::lock_guard lk(mu_);
  log_dir_ = dir;
  daily_rolling_ = daily_rolling;
  // A size below one byte cannot hold a record; keep the logger's own default then.
  max_size_ = max_size > 0 ? max_size : kDefaultMaxSize;
  // Makes the next RotateFile rebuild the directory list. A file that is already open stays in use
  // until it rolls.
  dirs_computed_ = false;
}

void Logger::SetRetention(uint64_t max_files, uint64_t max_total) {
  std::lock_guard lk(mu_);
  max_files_ = max_files;
  max_total_ = max_total;
}

void Logger::SetClientBudget(uint64_t bytes_per_second) {
  std::lock_guard lk(mu_);
  client_rate_ = bytes_per_second;
  client_tokens_ = static_cast<double>(bytes_per_second);  // a second's worth to begin with
  client_refill_ = opt_.monotonic ? opt_.monotonic() : std::chrono::steady_clock::now();
}

bool Logger::ClientBudgetAllows(size_t bytes) {
  const auto now = opt_.monotonic ? opt_.monotonic() : std::chrono::steady_clock::now();
  const double rate = static_cast<double>(client_rate_);
  client_tokens_ =
      std::min(rate, client_tokens_ + rate * std::chrono::duration<double>(now - client_refill_).count());
  client_refill_ = now;
  if (client_tokens_ < static_cast<double>(bytes)) return false;
  client_tokens_ -= static_cast<double>(bytes);
  return true;
}

void Logger::ReportHeldBack(std::chrono::steady_clock::time_point now) {
  if (held_back_ == 0 || now - held_back_said_ < std::chrono::seconds(1)) return;
  held_back_said_ = now;
  std::string line;
  FormatHeader(line, kWarn, "logger.cpp", __LINE__);
  line += Sprintf("log: %d client lines not written, over the budget of %d KiB/s (log.max_rate_kib)\n",
                  held_back_, client_rate_ / 1024);
  held_back_ = 0;
  if (!to_stderr_) WriteToFile(line);
  if (to_stderr_ || also_to_stderr_ || kWarn >= stderr_threshold_) WriteStderr(line);
}

void Logger::SetLevel(int64_t level) {
  min_severity_.store(LevelToSeverity(level));
}

// Pushes buffered records to disk but keeps the file open, so logging can go on afterwards.
void Logger::Release() {
  std::lock_guard lk(mu_);
  FlushLocked(true);
}

void Logger::Reopen() {
  std::lock_guard lk(mu_);
  if (!writer_) return;  // the next record makes one
  if (korva::Error e = RotateFile(opt_.now ? opt_.now() : std::chrono::system_clock::now())) {
    // Records go nowhere until a file can be made; they are counted meanwhile.
    create_error_ = e;
    next_create_ =
        (opt_.monotonic ? opt_.monotonic() : std::chrono::steady_clock::now()) + std::chrono::seconds(1);
  }
}

std::string Logger::CurrentFile() {
  std::lock_guard lk(mu_);
  // The path is empty until the first record has opened a file.
  return writer_ ? writer_->path : std::string();
}

// Takes a buffer from the free list or makes one. The list has its own lock, so formatting does
// not wait for a thread that is writing under mu_.
Logger::Buffer* Logger::GetBuffer() {
  {
    std::lock_guard lk(free_mu_);
    if (Buffer* b = free_list_) {
      free_list_ = b->next;
      b->text.clear();
      return b;
    }
  }
  auto* b = new Buffer();
  b->text.reserve(kMaxPooledRecord);
  return b;
}

void Logger::PutBuffer(Buffer* b) {
  if (b->text.size() >= kMaxPooledRecord) {
    delete b;
    return;
  }
  std::lock_guard lk(free_mu_);
  b->next = free_list_;
  free_list_ = b;
}

void Logger::FormatHeader(std::string& out, Severity s, std::string_view file, int line) {
  auto now = opt_.now ? opt_.now() : std::chrono::system_clock::now();
  auto us_total = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  int64_t sec = us_total / 1000000;
  int64_t us = us_total % 1000000;
  if (us < 0) {
    us += 1000000;
    sec -= 1;
  }
  thread_local BrokenDownTime cache;
  if (cache.second != sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    localtime_r(&t, &cache.tm);
    cache.second = sec;
  }
  const std::tm& tm = cache.tm;

  char h[64];
  char* p = h;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + (v / 10) % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  two(tm.tm_mon + 1);
  *p++ = '-';
  two(tm.tm_mday);
  *p++ = ' ';
  two(tm.tm_hour);
  *p++ = ':';
  two(tm.tm_min);
  *p++ = ':';
  two(tm.tm_sec);
  *p++ = '.';
  for (int64_t div = 100000; div > 0; div /= 10) *p++ = static_cast<char>('0' + (us / div) % 10);
  *p++ = ' ';
  char digits[16];
  int nd = 0;
  for (unsigned v = static_cast<unsigned>(pid_); nd == 0 || v > 0; v /= 10)
    digits[nd++] = static_cast<char>('0' + v % 10);
  for (int pad = 7 - nd; pad > 0; --pad) *p++ = ' ';
  while (nd > 0) *p++ = digits[--nd];
  *p++ = ' ';
  out.append(h, p);
  out.append(s >= kDebug && s <= kFatal ? kSeverityNames[s] : kSeverityNames[kInfo]);
  out.push_back(' ');
  out.append(file);
  out.push_back(':');
  char lb[16];
  auto r = std::to_chars(lb, lb + sizeof lb, line);
  out.append(lb, r.ptr);
  out.append(": ");
}

void Logger::Emit(Severity s, const SourceLocation& loc, Form form, std::string_view fmt,
                  std::span<const fmtlayer::Arg> args, bool client) {
  std::string_view file = loc.file_name() ? BaseName(loc.file_name()) : std::string_view();
  int line = static_cast<int>(loc.line());
  if (file.empty()) {
    file = "???";
    line = 1;
  }
  Buffer* b = GetBuffer();
  FormatHeader(b->text, s, file, line);
  const size_t body = b->text.size();
  switch (form) {
    case Form::kFormat:
      fmtlayer::AppendFormat(b->text, fmt, args);
      break;
    case Form::kLine:
      fmtlayer::AppendLine(b->text, args);
      break;
    case Form::kBare:
      fmtlayer::AppendBare(b->text, args);
      break;
  }
  EscapeControlBytes(b->text, body);
  if (b->text.empty() || b->text.back() != '\n') b->text.push_back('\n');
  Output(s, b, file, line, client);
}

void Logger::WriteStderr(std::string_view text) {
  plog::WriteStderr(text);
}

void Logger::Output(Severity s, Buffer* buf, std::string_view file, int line, bool client) {
  std::unique_lock lk(mu_);
  if (client_rate_ > 0) {
    const auto now = opt_.monotonic ? opt_.monotonic() : std::chrono::steady_clock::now();
    ReportHeldBack(now);
    if (client && !ClientBudgetAllows(buf->text.size())) {
      if (held_back_++ == 0) held_back_said_ = now;  // the second the next line speaks for
      held_back_total_.fetch_add(1, std::memory_order_relaxed);
      lk.unlock();
      PutBuffer(buf);
      return;
    }
  }
  if (trace_line_ > 0 && line == trace_line_ && file == trace_file_) {
    if (buf->text.back() == '\n') buf->text.pop_back();
    buf->text.append("\n\n");
    buf->text.append(StackTrace());
    buf->text.push_back('\n');
  }
  const std::string& data = buf->text;
  if (!CommandLineParsed()) {
    WriteStderr("ERROR: logging before flag.Parse: ");
    WriteStderr(data);
  } else if (to_stderr_) {
    WriteStderr(data);
  } else {
    if (also_to_stderr_ || s >= stderr_threshold_) WriteStderr(data);
    WriteToFile(data);
  }
  if (s == kFatal) {
    if (!to_stderr_) WriteStderr(StackTrace());
    if (writer_) {
      // Only the calling thread's stack can be captured; later write errors are ignored.
      std::string all = StackTrace();
      all.insert(all.begin(), '\n');
      writer_->nbytes += all.size();
      (void)writer_->Append(all);
    }
    lk.unlock();
    auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [this] {
      std::lock_guard g(mu_);
      FlushLocked(true);
    });
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      WriteStderr(Sprintf("log: Flush took longer than %ds (%dms)\n", 10, took.count()));
      (opt_.exit ? opt_.exit : std::_Exit)(255);
      std::_Exit(255);
    }
    (opt_.exit ? opt_.exit : std::_Exit)(255);
    std::_Exit(255);
  }
  lk.unlock();
  PutBuffer(buf);
}

void Logger::WriteToFile(std::string_view record) {
  auto now = opt_.now ? opt_.now() : std::chrono::system_clock::now();
  bool roll = !writer_;
  if (writer_) {
    Writer& w = *writer_;
    roll = daily_rolling_ && record.size() >= 5 && std::memcmp(record.data(), w.created, 5) != 0;
    if (!roll && w.nbytes + record.size() >= max_size_) roll = true;
  }
  if (roll) {
    // A file that cannot be made is tried again a second later, not at every record.
    const auto t = opt_.monotonic ? opt_.monotonic() : std::chrono::steady_clock::now();
    korva::Error e = t < next_create_ ? create_error_ : RotateFile(now);
    if (e) {
      if (t >= next_create_) {
        next_create_ = t + std::chrono::seconds(1);
        create_error_ = e;
      }
      NoteDropped(1, e);
      return;
    }
  }
  writer_->nbytes += record.size();
  Writer::Loss l = writer_->Append(record);
  if (l.error) NoteDropped(l.records, l.error);
}

void Logger::NoteDropped(uint64_t records, const korva::Error& e) {
  dropped_.fetch_add(records, std::memory_order_relaxed);
  const auto t = opt_.monotonic ? opt_.monotonic() : std::chrono::steady_clock::now();
  if (drop_noticed_ && t - last_drop_notice_ < std::chrono::minutes(1)) return;
  drop_noticed_ = true;
  last_drop_notice_ = t;
  WriteStderr(Sprintf("log: records dropped, %s (%d in all)\n", e, dropped_.load(std::memory_order_relaxed)));
}

korva::Error Logger::RotateFile(std::chrono::system_clock::time_point now) {
  if (writer_) {
    Writer::Loss l = writer_->Flush();
    if (l.error) NoteDropped(l.records, l.error);
    writer_.reset();
  }
  if (!dirs_computed_) {
    dirs_.clear();
    if (!log_dir_.empty()) dirs_.push_back(log_dir_);
    const char* tmp = std::getenv("TMPDIR");
    dirs_.push_back(tmp && *tmp ? tmp : "/tmp");
    dirs_computed_ = true;
  }
  if (dirs_.empty()) return korva::Error("log: no log dirs");

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string program = opt_.program;
  if (program.empty() && opt_.flags) program = opt_.flags->Program();
  if (program.empty()) program = "korva";

  std::string last_error;
  for (const std::string& dir : dirs_) {
    std::string name;
    for (int seq = 0; seq < 1000; ++seq) {
      name = Sprintf("%04d-%02d-%02d-%03d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, seq);
      struct stat st {};
      if (::stat((dir + "/" + name).c_str(), &st) != 0) break;
    }
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      last_error = "open " + path + ": " + ErrnoText(errno);
      continue;
    }
    std::string link = dir + "/" + program + ".log";
    ::unlink(link.c_str());
    (void)!::symlink(name.c_str(), link.c_str());
    auto w = std::make_unique<Writer>();
    w->fd = fd;
    w->path = path;
    w->created[0] = static_cast<char>('0' + (tm.tm_mon + 1) / 10);
    w->created[1] = static_cast<char>('0' + (tm.tm_mon + 1) % 10);
    w->created[2] = '-';
    w->created[3] = static_cast<char>('0' + tm.tm_mday / 10);
    w->created[4] = static_cast<char>('0' + tm.tm_mday % 10);
    writer_ = std::move(w);
    PruneOldFiles(dir, name);
    return {};
  }
  return korva::Error(Sprintf("log: cannot create log: %v", last_error));
}

void Logger::PruneOldFiles(const std::string& dir, const std::string& current) {
  if (max_files_ == 0 && max_total_ == 0) return;
  // Our own names only ("YYYY-MM-DD-NNN.log"): they sort oldest first.
  auto ours = [](const std::string& n) {
    if (n.size() != 18 || !n.ends_with(".log")) return false;
    for (size_t i = 0; i < 14; ++i) {
      const bool dash = i == 4 || i == 7 || i == 10;
      if (dash ? n[i] != '-' : !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    }
    return true;
  };
  std::vector<std::pair<std::string, uint64_t>> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n == current || !ours(n) || !e.is_regular_file(ec)) continue;
    files.emplace_back(std::move(n), e.file_size(ec));
  }
  std::sort(files.begin(), files.end());
  // The new file counted full: the bound holds until the next one is made.
  uint64_t total = max_size_;
  for (const auto& f : files) total += f.second;
  size_t count = files.size() + 1;
  for (const auto& [name, size] : files) {
    const bool tooMany = max_files_ > 0 && count > max_files_;
    const bool tooBig = max_total_ > 0 && total > max_total_;
    if (!tooMany && !tooBig) break;
    std::filesystem::remove(dir + "/" + name, ec);
    --count;
    total -= size;
  }
}

void Logger::FlushLocked(bool sync) {
  if (!writer_) return;
  Writer::Loss l = writer_->Flush();
  if (l.error) NoteDropped(l.records, l.error);
  if (sync) ::fsync(writer_->fd);
}

void Logger::Unreachable() {
  // A FATAL record exits in Output; this is reached only when a test replaces the exit.
  std::_Exit(255);
}

void Logger::FlushDaemon() {
  std::unique_lock lk(stop_mu_);
  // Every second: the count of held-back client lines; every fifth: the flush.
  for (int tick = 1; !stop_; ++tick) {
    if (stop_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; })) break;
    lk.unlock();
    {
      std::lock_guard g(mu_);
      if (client_rate_ > 0) ReportHeldBack(std::chrono::steady_clock::now());
      if (tick % 5 == 0) FlushLocked(true);
    }
    lk.lock();
  }
}

// Created on first use and never deleted, so code that runs during static destruction can still
// log. Its destructor therefore does not flush at exit; Release does that on request.
Logger& Default() {
  static Logger* logger = [] {
    Logger::Options o;
    o.flags = &flags::CommandLine();
    return new Logger(std::move(o));
  }();
  return *logger;
}

}  // namespace korva::logging
