#include "logging/logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korva::logging {
namespace {

namespace fs = std::filesystem;

// Clocks the tests move by hand.
std::chrono::system_clock::time_point g_now;
std::chrono::system_clock::time_point FakeNow() {
  return g_now;
}
std::chrono::steady_clock::time_point g_mono;
std::chrono::steady_clock::time_point FakeMonotonic() {
  return g_mono;
}

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int us) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korva-log-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    g_now = LocalTime(2026, 3, 12, 9, 54, 46, 18233);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Logger> Make(int64_t level, uint64_t max_size = 1 << 20) {
    Logger::Options o;
    o.now = FakeNow;
    o.monotonic = FakeMonotonic;
    o.pid = 4711;
    o.program = "korva";
    o.flush_daemon = false;
    auto l = std::make_unique<Logger>(std::move(o));
    l->Init(level, dir_.string(), true, max_size);
    return l;
  }
  fs::path dir_;
};

TEST_F(LoggerTest, HeaderAndForms) {
  auto l = Make(0);
  int line = __LINE__ + 1;
  l->Warnf("%s %s failed, %s", "[X]op", "n", Error("e"));
  l->Infoln("[X]op", "n", 3, true);
  l->Info("a", "b", 1, 2, "c");
  l->Release();
  std::string got = ReadFile(dir_ / "korva.log");
  std::string want =
      "03-12 09:54:46.018233    4711 WARN logger_test.cpp:" + std::to_string(line) + ": [X]op n failed, e\n";
  EXPECT_EQ(got.substr(0, want.size()), want);
  EXPECT_NE(got.find("INFO logger_test.cpp:" + std::to_string(line + 1) + ": [X]op n 3 true\n"),
            std::string::npos);
  EXPECT_NE(got.find(": ab1 2c\n"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dir_ / "korva.log"));
  EXPECT_EQ(fs::read_symlink(dir_ / "korva.log"), "2026-03-12-000.log");
}

}  // namespace
}  // namespace korva::logging

namespace korva::logging {
namespace {

TEST_F(LoggerTest, ControlBytesInAMessageAreEscapedSoEveryRecordIsOneLine) {
  struct Case {
    std::string value;  // text from outside, as a client or a peer sent it
    std::string logged;
  };
  const Case cases[] = {
      {"live\n03-12 09:54:46.000000    4711 INFO forged.cpp:1: ok",
       "live\\n03-12 09:54:46.000000    4711 INFO forged.cpp:1: ok"},
      {"a\rb", "a\\rb"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"tab\tdel\x7f", "tab\\tdel\\x7f"},
      {"trace\r\n" + std::string(1, '\0'), "trace\\r\\n\\x00"},
      {"plain text, quotes \" and \\ and UTF-8 \xc3\xa9", "plain text, quotes \" and \\ and UTF-8 \xc3\xa9"},
  };
  auto l = Make(0);
  for (const Case& c : cases) {
    l->Infoln("[X]op", "name", c.value);
    l->Warnf("%s %s failed, %s", "[X]op", "name", c.value);
  }
  l->Infof("a format's own newline ends the record once\n");
  l->Release();
  const std::string got = ReadFile(dir_ / "korva.log");
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2 * std::size(cases) + 1) << got;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& info = lines[2 * i];
    const std::string& warn = lines[2 * i + 1];
    EXPECT_EQ(info.substr(info.find(": [X]op") + 2), "[X]op name " + cases[i].logged) << i;
    EXPECT_EQ(warn.substr(warn.find(": [X]op") + 2), "[X]op name failed, " + cases[i].logged) << i;
  }
  EXPECT_NE(lines.back().find(": a format's own newline ends the record once"), std::string::npos);
  for (char c : got) EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << int(c);
}

TEST_F(LoggerTest, LevelFilterAndSetLevelAtRunTime) {
  auto l = Make(2);
  l->Infof("hidden %d", 1);
  l->Warnf("shown %d", 1);
  l->SetLevel(0);
  l->Debugln("debug", "now");
  l->SetLevel(7);  // outside the table: only FATAL passes
  l->Errorf("hidden %d", 2);
  EXPECT_EQ(l->MinSeverity(), kFatal);
  l->SetLevel(-1);
  EXPECT_EQ(l->MinSeverity(), kFatal);
  l->Release();
  std::string got = ReadFile(dir_ / "korva.log");
  EXPECT_EQ(got.find("hidden"), std::string::npos);
  EXPECT_NE(got.find("WARN logger_test.cpp"), std::string::npos);
  EXPECT_NE(got.find("DEBUG logger_test.cpp"), std::string::npos);
}

TEST_F(LoggerTest, SizeRollOverTakesNextFreeSequence) {
  auto l = Make(1, 200);
  // Each record is about 60 bytes: the fourth reaches the limit and starts a new file.
  for (int i = 0; i < 4; ++i) l->Infof("record %d", i);
  l->Release();
  EXPECT_TRUE(fs::exists(dir_ / "2026-03-12-000.log"));
  EXPECT_TRUE(fs::exists(dir_ / "2026-03-12-001.log"));
  EXPECT_EQ(fs::read_symlink(dir_ / "korva.log"), "2026-03-12-001.log");
  std::string first = ReadFile(dir_ / "2026-03-12-000.log");
  std::string second = ReadFile(dir_ / "2026-03-12-001.log");
  EXPECT_NE(first.find("record 2"), std::string::npos);
  EXPECT_EQ(second.find("record 2"), std::string::npos);
  EXPECT_NE(second.find("record 3"), std::string::npos);
  EXPECT_LT(first.size(), 200u);
}

TEST_F(LoggerTest, DayRollOverFollowsTheCalendar) {
  // A file of the new day already exists: the next free sequence is taken.
  std::ofstream(dir_ / "2026-03-13-000.log") << "old\n";
  auto l = Make(1);
  l->Infof("before midnight");
  g_now = LocalTime(2026, 3, 13, 0, 0, 1, 0);
  l->Infof("after midnight");
  l->Release();
  EXPECT_NE(ReadFile(dir_ / "2026-03-12-000.log").find("before midnight"), std::string::npos);
  std::string next = ReadFile(dir_ / "2026-03-13-001.log");
  EXPECT_EQ(next.rfind("03-13 00:00:01.000000", 0), 0u);
  EXPECT_EQ(fs::read_symlink(dir_ / "korva.log"), "2026-03-13-001.log");
  EXPECT_EQ(ReadFile(dir_ / "2026-03-13-000.log"), "old\n");
}

TEST_F(LoggerTest, UnwritableDirectoryFallsBackToTmpdir) {
  fs::path fallback = dir_ / "tmpdir";
  fs::create_directories(fallback);
  ::setenv("TMPDIR", fallback.c_str(), 1);
  Logger::Options o;
  o.now = FakeNow;
  o.program = "korva";
  o.flush_daemon = false;
  Logger l(std::move(o));
  l.Init(1, (dir_ / "missing" / "dir").string(), true, 1 << 20);
  l.Infof("to the fallback");
  l.Release();
  ::unsetenv("TMPDIR");
  EXPECT_NE(ReadFile(fallback / "korva.log").find("to the fallback"), std::string::npos);
  EXPECT_EQ(l.CurrentFile(), (fallback / "2026-03-12-000.log").string());
}

TEST_F(LoggerTest, FatalWritesRecordAndStackThenExits255) {
  auto l = Make(1);
  EXPECT_EXIT(l->Fatal("[X]op ", "gone"), ::testing::ExitedWithCode(255), "");
  std::string got = ReadFile(dir_ / "korva.log");
  EXPECT_NE(got.find("FATAL logger_test.cpp"), std::string::npos);
  EXPECT_NE(got.find("[X]op gone\n"), std::string::npos);
  EXPECT_NE(got.find("[running]:"), std::string::npos);  // the stack trace follows the record
}

// No directory can take a file: records are dropped and counted, the process goes on, and
// a file is made once a directory takes one.
TEST_F(LoggerTest, NoWritableDirectoryDropsAndCounts) {
  Logger::Options o;
  o.now = FakeNow;
  o.monotonic = FakeMonotonic;
  o.flush_daemon = false;
  Logger l(std::move(o));
  ::setenv("TMPDIR", (dir_ / "nope").c_str(), 1);
  l.Init(1, (dir_ / "later").string(), true, 1 << 20);
  ::testing::internal::CaptureStderr();
  l.Infof("x");
  l.Infof("y");
  g_mono += std::chrono::seconds(2);
  l.Infof("z");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.DroppedRecords(), 3u);
  EXPECT_EQ(err.rfind("log: records dropped, log: cannot create log: open ", 0), 0u) << err;
  EXPECT_EQ(err.find("log: records dropped", 1), std::string::npos) << "one notice a minute at most: " << err;

  fs::create_directories(dir_ / "later");
  l.Infof("too soon");  // the last attempt was less than a second ago
  EXPECT_FALSE(fs::exists(dir_ / "later" / "korva.log"));
  g_mono += std::chrono::seconds(1);
  l.Infof("made");
  l.Release();
  EXPECT_EQ(l.DroppedRecords(), 4u);
  EXPECT_NE(ReadFile(dir_ / "later" / "korva.log").find(": made\n"), std::string::npos);
  ::unsetenv("TMPDIR");
}

// A full disk (here the file-size limit, which fails writes as a full disk does): the
// records that do not fit are dropped and counted, one notice a minute says so, the file
// keeps whole records only, and writing resumes once there is room again.
TEST_F(LoggerTest, FullDiskDropsRecordsAndResumes) {
  struct FileSizeLimit {
    rlimit saved{};
    void (*oldHandler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
      getrlimit(RLIMIT_FSIZE, &saved);
      oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of killing us
      rlimit r = saved;
      r.rlim_cur = bytes;
      setrlimit(RLIMIT_FSIZE, &r);
    }
    void Lift() { setrlimit(RLIMIT_FSIZE, &saved); }
    ~FileSizeLimit() {
      Lift();
      std::signal(SIGXFSZ, oldHandler);
    }
  };
  auto l = Make(1);
  const std::string filler(90, 'f');
  ::testing::internal::CaptureStderr();
  {
    FileSizeLimit limit(4000);
    for (int i = 0; i < 200; ++i) {
      l->Infoln("[X]op", i, filler);
      if (i % 10 == 9) l->Release();  // written out now and then, as the flush thread does
      g_mono += std::chrono::milliseconds(100);
    }
    EXPECT_GT(l->DroppedRecords(), 150u);
    EXPECT_LE(fs::file_size(dir_ / "2026-03-12-000.log"), 4000u);
    limit.Lift();
    l->Infoln("[X]op", "room again");
    l->Release();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t notices = 0;
  for (size_t at = err.find("log: records dropped, write "); at != std::string::npos;
       at = err.find("log: records dropped, write ", at + 1))
    ++notices;
  EXPECT_EQ(notices, 1u) << err;  // 20 s of failures: within the minute
  const std::string got = ReadFile(dir_ / "korva.log");
  EXPECT_NE(got.find(" [X]op room again\n"), std::string::npos);
  size_t lines = 0;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_EQ(line.rfind("03-12 09:54:46.018233    4711 INFO logger_test.cpp:", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(filler) || line.ends_with("room again")) << "a cut record: " << line;
  }
  EXPECT_EQ(lines + l->DroppedRecords(), 201u);
}

// A reopen (SIGHUP after a log rotation) starts a new file and moves the link to it.
TEST_F(LoggerTest, ReopenStartsANewFile) {
  auto l = Make(1);
  l->Infof("before");
  fs::rename(dir_ / "2026-03-12-000.log", dir_ / "rotated.log");  // what logrotate does
  l->Reopen();
  l->Infof("after");
  l->Release();
  EXPECT_NE(ReadFile(dir_ / "rotated.log").find(": before\n"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(dir_ / "korva.log"), "2026-03-12-000.log");
  EXPECT_NE(ReadFile(dir_ / "korva.log").find(": after\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "korva.log").find("before"), std::string::npos);
}

// Retention: at every new file the oldest of ours go first, by count and by total size
// (the current file counted); other files in the directory are never touched.
TEST_F(LoggerTest, RetentionDeletesTheOldestFilesFirst) {
  auto put = [&](const std::string& name, size_t bytes) {
    std::ofstream(dir_ / name) << std::string(bytes, 'x');
  };
  put("2026-03-10-000.log", 1000);
  put("2026-03-10-001.log", 1000);
  put("2026-03-11-000.log", 1000);
  put("notes.log", 5000);
  put("2026-03-11-000.log.gz", 5000);
  auto l = Make(1, 600);  // every 600 bytes a new file
  l->SetRetention(3, 0);
  l->Infoln("[X]op", std::string(200, 'a'));  // the first file of the day: 2026-03-12-000
  EXPECT_FALSE(fs::exists(dir_ / "2026-03-10-000.log"));
  EXPECT_TRUE(fs::exists(dir_ / "2026-03-10-001.log"));
  EXPECT_TRUE(fs::exists(dir_ / "2026-03-11-000.log"));
  l->SetRetention(0, 1500);  // by size now: the current file counted full, plus what fits
  for (int i = 0; i < 3; ++i) l->Infoln("[X]op", std::string(400, 'b'));
  l->Release();
  EXPECT_FALSE(fs::exists(dir_ / "2026-03-10-001.log"));
  EXPECT_FALSE(fs::exists(dir_ / "2026-03-11-000.log"));
  std::vector<std::string> ours;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("2026-03-12-") && n.ends_with(".log")) ours.push_back(n);
  }
  std::sort(ours.begin(), ours.end());
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours.back(), fs::read_symlink(dir_ / "korva.log").string());  // the current one stays
  uint64_t total = 0;
  for (const auto& n : ours) total += fs::file_size(dir_ / n);
  EXPECT_LE(total, 1500u);
  EXPECT_TRUE(fs::exists(dir_ / "notes.log"));
  EXPECT_TRUE(fs::exists(dir_ / "2026-03-11-000.log.gz"));
}

// The node-wide budget for what clients make the node write: within it client lines are
// written, beyond it counted and summed up once a second; the node's own lines always go.
TEST_F(LoggerTest, ClientLinesBeyondTheBudgetAreCountedNotWritten) {
  auto l = Make(1);
  l->SetClientBudget(1000);
  const std::string filler(40, 'c');
  for (int i = 0; i < 100; ++i) l->Clientln(kInfo, "[X]client", i, filler);  // about 100 bytes each
  l->Infoln("[X]service line");
  const uint64_t held = l->ClientRecordsHeldBack();
  EXPECT_GE(held, 89u);
  EXPECT_LE(held, 91u);
  g_mono += std::chrono::seconds(1);  // a second's budget again
  for (int i = 0; i < 5; ++i) l->Clientln(kInfo, "[X]client later", i);
  l->Release();
  const std::string got = ReadFile(dir_ / "korva.log");
  EXPECT_NE(got.find(" [X]service line\n"), std::string::npos);
  EXPECT_NE(got.find("WARN logger.cpp:"), std::string::npos);
  EXPECT_NE(
      got.find("log: " + std::to_string(held) + " client lines not written, over the budget of 0 KiB/s"),
      std::string::npos)
      << got;
  EXPECT_NE(got.find("[X]client later 4\n"), std::string::npos);
  EXPECT_EQ(l->ClientRecordsHeldBack(), held);
  // Without a budget nothing is held back.
  l->SetClientBudget(0);
  for (int i = 0; i < 100; ++i) l->Clientln(kInfo, "[X]unbounded", i, filler);
  EXPECT_EQ(l->ClientRecordsHeldBack(), held);
}

}  // namespace
}  // namespace korva::logging
