#include "common/pid/pid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/utils/signals.h"
#include "support/temp_dir.h"

using testsupport::ReadFile;
using testsupport::TempDir;

TEST(PidFile, HoldsOnlyTheDigitsWithOwnerWriteMode) {
  TempDir dir;
  std::string path = dir.File("agent.pid");
  common::utils::WaitGroup wg;
  ASSERT_FALSE(common::pid::WritePidFileAndNotify(path, wg));
  EXPECT_EQ(ReadFile(path), std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST(PidFile, FileOfARunningAgentIsFatalAndUntouched) {
  // The death test runs in a child of this process: the file names a live process of the same program.
  TempDir dir;
  const std::string self = std::to_string(getpid());
  std::string path = dir.Write("agent.pid", self);
  common::utils::WaitGroup wg;
  EXPECT_EXIT(common::pid::WritePidFileAndNotify(path, wg), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] PID file .*agent.pid already exists");
  EXPECT_EQ(ReadFile(path), self);
}

TEST(PidFile, UnwritableLocationIsReturnedNotFatal) {
  common::utils::WaitGroup wg;
  auto err = common::pid::WritePidFileAndNotify("/nonexistent-dir-for-test/agent.pid", wg);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text.find("no such file or directory"), std::string::npos) << err.text;
}

// Before start-up hands the signals over, nobody stops the agent in order: the signal ends the process
// (by that signal) and the PID file goes with it; the watcher is not waited for.
TEST(PidFileDeathTest, SignalDuringStartupRemovesTheFileAndEndsByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.File("agent.pid");
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    EXPECT_EXIT(
        {
          common::utils::InitSignals();
          common::utils::WaitGroup wg;
          if (common::pid::WritePidFileAndNotify(path, wg)) _exit(3);
          kill(getpid(), sig);
          for (int i = 0; i < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          _exit(4);
        },
        ::testing::KilledBySignal(sig), "")
        << sig;
    EXPECT_FALSE(std::filesystem::exists(path)) << sig;
  }
}
