// The log file: entries, rotation above 100,000,000 bytes, and a rotation
// that cannot rename keeping the existing entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "store/log.h"

namespace zovezeri {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zovezeri-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    set_logfile("dopost.log");
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A sparse log file of `size` bytes.
  void make_log(off_t size) {
    int fd = open("dopost.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  std::string dir_;
  char old_cwd_[4096];
};

TEST_F(LogTest, EntryIsMessageThenLocalTimeText) {
  ASSERT_EQ(WriteToLog("Server Start!"), 0);
  ASSERT_EQ(WriteToLog("recv sms :%d", 42), 0);
  std::string log = slurp("dopost.log");
  // "Server Start! Sun Dec  6 07:58:13 2026\n"
  EXPECT_TRUE(log.rfind("Server Start! ", 0) == 0) << log;
  EXPECT_NE(log.find("recv sms :42 "), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(LogTest, RotatesOnlyAboveThreshold) {
  make_log(kLogRotateBytes);  // exactly at the threshold: appended to
  WriteToLog("one");
  EXPECT_GT(get_file_size_by_stat("dopost.log"), kLogRotateBytes);
  EXPECT_EQ(get_file_size_by_stat(kRotatedLog), -1);

  WriteToLog("two");  // now above: rotated first
  EXPECT_GT(get_file_size_by_stat(kRotatedLog), kLogRotateBytes);
  std::string fresh = slurp("dopost.log");
  EXPECT_EQ(fresh.rfind("two ", 0), 0u) << fresh;
  EXPECT_EQ(fresh.find("one"), std::string::npos);
}

TEST_F(LogTest, FailedRenameKeepsEntries) {
  make_log(kLogRotateBytes + 1);
  ASSERT_EQ(mkdir(kRotatedLog, 0755), 0);  // a folder in the way: rename fails
  ASSERT_EQ(mkdir((std::string(kRotatedLog) + "/x").c_str(), 0755), 0);
  WriteToLog("after");
  EXPECT_GT(get_file_size_by_stat("dopost.log"), kLogRotateBytes + 1);  // not truncated
}

TEST_F(LogTest, UnwritableLogReturnsError) {
  set_logfile(dir_ + "/missing/dopost.log");
  EXPECT_EQ(WriteToLog("lost"), -1);
}

// Under a service manager each entry also goes to the descriptor it gave as
// standard error, one line per line of the entry, led by its priority.
TEST_F(LogTest, EntriesReachTheServiceManagerWithTheirPriority) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  set_log_stream(fds[1]);
  WriteToLogAt(kLogErr, "database mivo@localhost/mivo cannot be used: %s", "Access denied");
  WriteToLog("two\nlines");
  WriteToLogAt(kLogNotice, "Server Start!");
  set_log_stream(-1);
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got,
            "<3>database mivo@localhost/mivo cannot be used: Access denied\n<6>two\n<6>lines\n"
            "<5>Server Start!\n");
  // The log file has every entry as before, with its time.
  const std::string log = slurp("dopost.log");
  EXPECT_EQ(log.rfind("database mivo@localhost/mivo cannot be used: Access denied ", 0), 0u) << log;
  EXPECT_NE(log.find("\nServer Start! "), std::string::npos) << log;
}

}  // namespace
}  // namespace zovezeri
