#include "logging/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korva::logging {
namespace {

namespace fs = std::filesystem;

// A clock the tests move by hand.
std::chrono::system_clock::time_point g_now;
std::chrono::system_clock::time_point FakeNow() { return g_now; }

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
  std::string want = "03-12 09:54:46.018233    4711 WARN logger_test.cpp:" + std::to_string(line) +
                     ": [X]op n failed, e\n";
  EXPECT_EQ(got.substr(0, want.size()), want);
  EXPECT_NE(got.find("INFO logger_test.cpp:" + std::to_string(line + 1) + ": [X]op n 3 true\n"), std::string::npos);
  EXPECT_NE(got.find(": ab1 2c\n"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dir_ / "korva.log"));
  EXPECT_EQ(fs::read_symlink(dir_ / "korva.log"), "2026-03-12-000.log");
}

}  // namespace
}  // namespace korva::logging
