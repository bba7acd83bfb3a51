// The korva process: command line, configuration, logging, the serving components,
// then wait for SIGINT or SIGTERM and shut down in order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/local_config.h"
#include "config/monitor.h"
#include "config/remote_config.h"
#include "config/service_config.h"
#include "crypto/secret.h"
#include "logging/flags.h"
#include "logging/logger.h"
#include "logging/plain.h"
#include "metrics/metrics.h"
#include "net/async.h"
#include "service/diagnostics.h"
#include "service/service.h"
#include "service/systemd.h"

namespace {

constexpr const char* kVersion = "1.0.18.20240426";
constexpr const char* kBuildVersion = "1.0.1.20250312";

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
}

// Signals that must not end the process: SIGHUP (log rotation sends it; handled once the
// service runs), the user signals, and SIGXFSZ (a file-size limit makes the log write
// fail, which the logger counts, instead of killing the process).
void ignoreSignals() {
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGXFSZ}) ::signal(sig, SIG_IGN);
}

// From here on SIGINT, SIGTERM and SIGHUP are written to a pipe that waitExit reads.
// Installed before readiness is announced: a supervisor may stop the service the moment
// it is told it runs. Until then SIGINT and SIGTERM keep their default action and end the
// process.
void catchExitSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    korva::plog::Fatal("waitExit: ", std::string(std::strerror(errno)));
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
}

// Blocks until SIGINT or SIGTERM arrives; SIGHUP meanwhile reopens the log files (what
// logrotate's postrotate asks for), SIGUSR2 drains the node.
void waitExit(const std::function<void()>& reopenLogs) {
  unsigned char sig = 0;
  for (;;) {
    ssize_t r = ::read(g_signal_pipe[0], &sig, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) continue;
    if (sig == SIGHUP) {
      reopenLogs();
      continue;
    }
    if (sig == SIGUSR2) {
      korva::plog::Println("Got signal: user defined signal 2, draining");
      korva::service::Drain();
      continue;
    }
    break;
  }
  korva::plog::Println("Got signal:", sig == SIGINT ? "interrupt" : "terminated");
}

// The io shards (one thread each): KORVA_IO_THREADS when set, else one per CPU the process
// may use.
size_t IoThreadCount() {
  const char* v = std::getenv("KORVA_IO_THREADS");
  if (!v || !*v) return 0;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string StartTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Everything written to standard error from here on lands in "stack.log" in the log
// directory (our own lines also on the standard error the process started with); if the
// file cannot be opened, standard error stays as it was.
void RedirectStderr(const std::string& log_path) {
  korva::plog::KeepOriginalStderr();
  std::string path = log_path.empty() ? "stack.log" : log_path + "/stack.log";
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, 2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korva;
  ignoreSignals();
  // Before anything else: a version query starts nothing and writes only the version.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version" || a == "-version") {
      std::printf("korva %s-%s\n", kVersion, kBuildVersion);
      return 0;
    }
  }
  metrics::SetBuildInfo(
      kVersion, kBuildVersion,
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string start_time = StartTime();
  plog::Printf("Service Version %s-%s, Starttime %s", kVersion, kBuildVersion, start_time);

  flags::FlagSet& cl = flags::CommandLine();
  std::string program = argv[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  cl.SetProgram(program);
  logging::Logger& logger = logging::Default();  // registers the logger's options
  std::string config_path;
  cl.StringVar(&config_path, "c", "config/config.yaml", "config file name");
  bool version = false;  // handled before anything else above; listed here for -h
  cl.BoolVar(&version, "version", false, "print the version and exit");
  if (auto parsed = cl.Parse(std::vector<std::string>(argv + 1, argv + argc)); parsed.status != 0) {
    // The logger's flush thread runs already: the orderly end, not exit().
    plog::WriteStderr(parsed.message);
    plog::Exit(parsed.status < 0 ? 0 : parsed.status);
  }

  // Before any secret is decrypted or key loaded: core dumps leave them out.
  crypto::KeepOpenSSLSecretsOutOfDumps();
  if (Error e = config::LoadConfigFromLocal(config_path)) {
    std::printf("LoadConfigFromLocal Failed: %s\n", e.text().c_str());
    std::fflush(stdout);
    logger.Release();  // the agent exchange may have logged its failure already
    return 1;          // a configuration that cannot be loaded is a failed start
  }
  plog::Println("LoadConfigFromLocal success");

  config::ServiceConfig& cfg = config::Global();
  RedirectStderr(cfg.Log.Path);
  uint64_t max_size = cfg.Log.Size > 0 ? static_cast<uint64_t>(cfg.Log.Size) << 20 : 0;
  logger.Init(cfg.Log.Level.load(), cfg.Log.Path, true, max_size);
  auto nonNegative = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; };
  logger.SetRetention(nonNegative(cfg.Log.MaxFiles), nonNegative(cfg.Log.MaxTotalMiB) << 20);
  logger.SetClientBudget(nonNegative(cfg.Log.MaxRateKiB) << 10);
  // After the redirection, so that the reason is in stack.log as well as on the terminal
  // or in the journal.
  if (Error e = config::RequireSigningSecret(cfg, config_path)) {
    plog::Println(e.text());
    logger.Release();
    return 1;
  }
  config::ProcessConfigMonitor().Start(config_path);

  if (cfg.ConfigurationCenter != "local") {
    if (Error e = config::LoadConfigFromApollo()) plog::Fatal("load config faild, ", e);
    plog::Println("LoadConfigFromApollo success");
  }

  net::StartIoThreads(IoThreadCount());
  klog::Infof("io shards %d, CPUs usable %d", net::IoShardCount(), net::UsableCpuCount());
  Error traceFailed;
  if (cfg.TracePort > 0) traceFailed = service::StartGoTrace(cfg.HttpInfo.LanAddr, cfg.TracePort);
  klog::Infof("Service Version %s-%s, Starttime %s", kVersion, kBuildVersion, start_time);
  // Caught from before the start: a supervisor may stop the service the moment it reads
  // that it started, and a signal during the start waits for its end.
  catchExitSignals();
  Error e = traceFailed;
  if (!e) e = service::Start();
  if (e) {
    // Nothing is announced: the orderly stop of what did start, then status 1.
    plog::Println("service Start failed,", e);
    klog::Errorln("service Start failed,", e);
    service::Stop();
    net::StopIoThreads();
    config::ProcessConfigMonitor().Stop();
    net::StopDefaultBlockingPool();
    logger.Release();
    return 1;
  }
  plog::Println("service Start success");
  service::MarkStarted();
  service::NotifyReady();

  waitExit([&] {
    RedirectStderr(cfg.Log.Path);
    logger.Reopen();
    klog::Infoln("[main] log files reopened (SIGHUP)");
  });
  service::NotifyStopping();
  // The shutdown: the serving components end their work, then nothing may run any more
  // when main returns and the statics (OpenSSL's, yaml-cpp's, the logger's) go.
  service::Stop();
  net::StopIoThreads();
  config::ProcessConfigMonitor().Stop();
  net::StopDefaultBlockingPool();
  klog::Infoln("Exit...");
  plog::Println("Exit...");
  logger.Release();
  return 0;
}
