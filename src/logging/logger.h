// The process-wide leveled file logger.
//
// Every record gets a header "MM-DD hh:mm:ss.uuuuuu PID SEVERITY file:line: ", goes to
// one log file (rolled over by day and by size, with a symbolic link named after the
// program pointing at the current file) and, on request, to standard error. A FATAL
// record ends the process with status 255. A log file that cannot be created or written
// (a full disk) never ends it: the records that cannot be written are dropped and
// counted, one line a minute at most says so on standard error, and writing resumes as
// soon as the disk takes it. Control bytes in a message are escaped, so every record is
// one line.
//
// Use it through the klog functions:
//   klog::Infof("%s %s failed, %s", "[ZLMPPuller]start", name, err);
//   klog::Infoln("[ZLMPPuller]start", name, "already started");
// The calling file and line come from std::source_location (logging/source_location.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/flags.h"
#include "logging/format.h"
#include "logging/source_location.h"

namespace korva::logging {

enum Severity : int32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };
inline constexpr std::array<std::string_view, 5> kSeverityNames = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// A format with the place it was written; built implicitly at the call site.
struct FormatLoc {
  std::string_view fmt;
  SourceLocation loc;
  FormatLoc(const char* f, SourceLocation l = SourceLocation::current())  // NOLINT
      : fmt(f), loc(l) {}
  FormatLoc(std::string_view f, SourceLocation l = SourceLocation::current())  // NOLINT
      : fmt(f), loc(l) {}
  FormatLoc(const std::string& f, SourceLocation l = SourceLocation::current())  // NOLINT
      : fmt(f), loc(l) {}
};

// The first operand of a list-form record, with the place it was written.
struct FirstArg {
  fmtlayer::Arg arg;
  SourceLocation loc;
  template <class T>
  FirstArg(const T& v, SourceLocation l = SourceLocation::current())  // NOLINT
      : arg(fmtlayer::MakeArg(v)), loc(l) {}
};

class Logger {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();
  using Monotonic = std::chrono::steady_clock::time_point (*)();
  struct Options {
    Clock now = nullptr;                 // null: the system clock
    Monotonic monotonic = nullptr;       // null: the steady clock; paces retries and notices
    int pid = 0;                         // 0: this process
    std::string program;                 // empty: the command line's program name
    flags::FlagSet* flags = nullptr;     // where the logger's options are registered
    void (*exit)(int) = nullptr;         // null: std::_Exit
    bool flush_daemon = true;            // flush every 5 s from a thread of its own
  };

  explicit Logger(Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Parses the command line if nobody has, then takes the level, directory, daily
  // roll-over and maximum file size (bytes) for all later records.
  void Init(int64_t level, const std::string& dir, bool daily_rolling, uint64_t max_size);
  void SetLevel(int64_t level);
  // At every new file, the oldest files of the log directory beyond `max_files`, or beyond
  // `max_total` bytes with the new one counted full, are deleted; 0 leaves that bound off.
  void SetRetention(uint64_t max_files, uint64_t max_total);
  // Flushes and syncs the log file.
  void Release();
  // Closes the log file and starts a new one (after a log rotation moved or removed the
  // old one).
  void Reopen();

  bool Enabled(Severity s) const { return s >= min_severity_.load(std::memory_order_relaxed); }
  Severity MinSeverity() const { return static_cast<Severity>(min_severity_.load()); }

  template <class... A>
  void Debugf(FormatLoc f, const A&... a) { Logf(kDebug, f, a...); }
  template <class... A>
  void Infof(FormatLoc f, const A&... a) { Logf(kInfo, f, a...); }
  template <class... A>
  void Warnf(FormatLoc f, const A&... a) { Logf(kWarn, f, a...); }
  template <class... A>
  void Errorf(FormatLoc f, const A&... a) { Logf(kError, f, a...); }
  template <class... A>
  [[noreturn]] void Fatalf(FormatLoc f, const A&... a) {
    Logf(kFatal, f, a...);
    Unreachable();
  }

  template <class... A>
  void Debugln(FirstArg first, const A&... a) { Logln(kDebug, first, a...); }
  template <class... A>
  void Infoln(FirstArg first, const A&... a) { Logln(kInfo, first, a...); }
  template <class... A>
  void Warnln(FirstArg first, const A&... a) { Logln(kWarn, first, a...); }
  template <class... A>
  void Errorln(FirstArg first, const A&... a) { Logln(kError, first, a...); }
  template <class... A>
  [[noreturn]] void Fatalln(FirstArg first, const A&... a) {
    Logln(kFatal, first, a...);
    Unreachable();
  }

  template <class... A>
  void Debug(FirstArg first, const A&... a) { LogBare(kDebug, first, a...); }
  template <class... A>
  void Info(FirstArg first, const A&... a) { LogBare(kInfo, first, a...); }
  template <class... A>
  void Warn(FirstArg first, const A&... a) { LogBare(kWarn, first, a...); }
  template <class... A>
  void Error(FirstArg first, const A&... a) { LogBare(kError, first, a...); }
  template <class... A>
  [[noreturn]] void Fatal(FirstArg first, const A&... a) {
    LogBare(kFatal, first, a...);
    Unreachable();
  }

  // The path of the file records go to now; empty before the first one.
  std::string CurrentFile();
  // Records lost to a log file that could not be created or written.
  uint64_t DroppedRecords() const { return dropped_.load(std::memory_order_relaxed); }

  // Records an outsider can make the node write (a client's connection, its session and
  // what it asks for): within a node-wide budget of `bytes_per_second` (0: none) they are
  // written as any other; beyond it they are counted, not written, and once a second a
  // line says how many. Whatever the node writes of its own is never held back.
  void SetClientBudget(uint64_t bytes_per_second);
  template <class... A>
  void Clientf(Severity s, FormatLoc f, const A&... a) {
    ClientLogf(s, f, a...);
  }
  template <class... A>
  void Clientln(Severity s, FirstArg first, const A&... a) {
    if (!Enabled(s)) return;
    const std::array<fmtlayer::Arg, 1 + sizeof...(A)> args{first.arg, fmtlayer::MakeArg(a)...};
    Emit(s, first.loc, Form::kLine, {}, args, true);
  }
  // Client records not written for the budget.
  uint64_t ClientRecordsHeldBack() const { return held_back_total_.load(std::memory_order_relaxed); }

 private:
  enum class Form { kFormat, kLine, kBare };
  struct Buffer {
    std::string text;
    Buffer* next = nullptr;
  };
  struct Writer;

  template <class... A>
  void Logf(Severity s, const FormatLoc& f, const A&... a) {
    if (!Enabled(s)) return;
    const std::array<fmtlayer::Arg, sizeof...(A)> args{fmtlayer::MakeArg(a)...};
    Emit(s, f.loc, Form::kFormat, f.fmt, args);
  }
  template <class... A>
  void ClientLogf(Severity s, const FormatLoc& f, const A&... a) {
    if (!Enabled(s)) return;
    const std::array<fmtlayer::Arg, sizeof...(A)> args{fmtlayer::MakeArg(a)...};
    Emit(s, f.loc, Form::kFormat, f.fmt, args, true);
  }
  template <class... A>
  void Logln(Severity s, const FirstArg& first, const A&... a) {
    if (!Enabled(s)) return;
    const std::array<fmtlayer::Arg, 1 + sizeof...(A)> args{first.arg, fmtlayer::MakeArg(a)...};
    Emit(s, first.loc, Form::kLine, {}, args);
  }
  template <class... A>
  void LogBare(Severity s, const FirstArg& first, const A&... a) {
    if (!Enabled(s)) return;
    const std::array<fmtlayer::Arg, 1 + sizeof...(A)> args{first.arg, fmtlayer::MakeArg(a)...};
    Emit(s, first.loc, Form::kBare, {}, args);
  }

  void Emit(Severity s, const SourceLocation& loc, Form form, std::string_view fmt,
            std::span<const fmtlayer::Arg> args, bool client = false);
  void Output(Severity s, Buffer* buf, std::string_view file, int line, bool client);
  // With mu_ held: whether a client record of `bytes` fits the budget now.
  bool ClientBudgetAllows(size_t bytes);
  // With mu_ held: the line saying how many client records were held back, once a second.
  void ReportHeldBack(std::chrono::steady_clock::time_point now);
  [[noreturn]] void Unreachable();

  Buffer* GetBuffer();
  void PutBuffer(Buffer* b);
  void FormatHeader(std::string& out, Severity s, std::string_view file, int line);
  void WriteStderr(std::string_view text);
  bool CommandLineParsed() const;

  // With mu_ held:
  void WriteToFile(std::string_view record);
  korva::Error RotateFile(std::chrono::system_clock::time_point now);
  void FlushLocked(bool sync);
  void NoteDropped(uint64_t records, const korva::Error& e);
  void PruneOldFiles(const std::string& dir, const std::string& current);
  void FlushDaemon();

  Options opt_;
  std::atomic<int32_t> min_severity_{kInfo};
  // Options from the command line; set before logging starts.
  bool to_stderr_ = false;
  bool also_to_stderr_ = false;
  bool daily_rolling_ = false;
  Severity stderr_threshold_ = kFatal;
  std::string log_dir_;
  int64_t verbosity_ = 0;
  std::string vmodule_;
  std::string trace_file_;
  int64_t trace_line_ = 0;

  uint64_t max_size_ = 52428800;
  uint64_t max_files_ = 0;
  uint64_t max_total_ = 0;
  int pid_ = 0;

  std::mutex mu_;  // held while a record is written, on roll-over and on flush
  std::unique_ptr<Writer> writer_;
  std::vector<std::string> dirs_;
  bool dirs_computed_ = false;
  std::atomic<uint64_t> dropped_{0};
  uint64_t client_rate_ = 0;  // bytes a second; 0: no budget
  double client_tokens_ = 0;
  std::chrono::steady_clock::time_point client_refill_{};
  uint64_t held_back_ = 0;  // since the last line that said so
  std::atomic<uint64_t> held_back_total_{0};
  std::chrono::steady_clock::time_point held_back_said_{};  // since when held_back_ counts
  bool drop_noticed_ = false;
  std::chrono::steady_clock::time_point last_drop_notice_{};
  std::chrono::steady_clock::time_point next_create_{};  // no new file tried before it
  korva::Error create_error_;

  std::mutex free_mu_;
  Buffer* free_list_ = nullptr;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread flusher_;
};

// The process's logger; its options are registered on flags::CommandLine().
Logger& Default();

// Writes every control byte (below 0x20, and 0x7F) of text[from..] as an escape (\n, \r,
// \t, \xHH), except one newline at the very end. Every record's message goes through it,
// so text from a client or a peer (a stream name, a trace body) can never start a record
// of its own or reach a terminal as a control sequence.
void EscapeControlBytes(std::string& text, size_t from = 0);

}  // namespace korva::logging

namespace korva::klog {

using logging::FirstArg;
using logging::FormatLoc;

template <class... A>
void Debugf(FormatLoc f, const A&... a) { logging::Default().Debugf(f, a...); }
template <class... A>
void Infof(FormatLoc f, const A&... a) { logging::Default().Infof(f, a...); }
template <class... A>
void Warnf(FormatLoc f, const A&... a) { logging::Default().Warnf(f, a...); }
template <class... A>
void Errorf(FormatLoc f, const A&... a) { logging::Default().Errorf(f, a...); }
template <class... A>
[[noreturn]] void Fatalf(FormatLoc f, const A&... a) { logging::Default().Fatalf(f, a...); }
template <class... A>
void Debugln(FirstArg first, const A&... a) { logging::Default().Debugln(first, a...); }
template <class... A>
void Infoln(FirstArg first, const A&... a) { logging::Default().Infoln(first, a...); }
template <class... A>
void Warnln(FirstArg first, const A&... a) { logging::Default().Warnln(first, a...); }
template <class... A>
void Errorln(FirstArg first, const A&... a) { logging::Default().Errorln(first, a...); }
template <class... A>
[[noreturn]] void Fatal(FirstArg first, const A&... a) { logging::Default().Fatal(first, a...); }
inline bool Enabled(logging::Severity s) { return logging::Default().Enabled(s); }

// The same for the records a client makes the node write: within the node-wide budget
// (Logger::SetClientBudget).
namespace client {
template <class... A>
void Debugf(FormatLoc f, const A&... a) {
  logging::Default().Clientf(logging::kDebug, f, a...);
}
template <class... A>
void Infof(FormatLoc f, const A&... a) {
  logging::Default().Clientf(logging::kInfo, f, a...);
}
template <class... A>
void Warnf(FormatLoc f, const A&... a) {
  logging::Default().Clientf(logging::kWarn, f, a...);
}
template <class... A>
void Errorf(FormatLoc f, const A&... a) {
  logging::Default().Clientf(logging::kError, f, a...);
}
template <class... A>
void Debugln(FirstArg first, const A&... a) {
  logging::Default().Clientln(logging::kDebug, first, a...);
}
template <class... A>
void Infoln(FirstArg first, const A&... a) {
  logging::Default().Clientln(logging::kInfo, first, a...);
}
template <class... A>
void Warnln(FirstArg first, const A&... a) {
  logging::Default().Clientln(logging::kWarn, first, a...);
}
template <class... A>
void Errorln(FirstArg first, const A&... a) {
  logging::Default().Clientln(logging::kError, first, a...);
}
}  // namespace client

}  // namespace korva::klog
