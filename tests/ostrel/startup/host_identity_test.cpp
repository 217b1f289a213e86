#include "ostrel/startup/host_identity.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(OutboundIP, IsTheLocalAddressOfTheRoute) {
  auto [v4, err] = ostrel::outboundIP("127.0.0.1", 9);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(v4, "127.0.0.1");
  auto [bad, badErr] = ostrel::outboundIP("not-an-address", 80);
  EXPECT_TRUE(badErr);
  EXPECT_EQ(bad, "");
}

TEST(InstallDir, FollowsHowTheAgentWasStarted) {
  struct Case {
    const char* argv0;
    const char* startDir;
    const char* want;
  };
  const Case cases[] = {
      {"./ostrel", "/home/user/agent", "/home/user/agent"},
      {"ostrel-bin/ostrel", "/opt", "/opt/ostrel-bin"},
      {"/opt/agent/bin/ostrel", "/elsewhere", "/opt/agent/bin"},
      {"../x/ostrel", "/a/b", "/a/x"},
      {"/a//b/./c/../ostrel", "/", "/a/b"},
      {"./././ostrel", "/srv", "/srv"},
  };
  for (const auto& c : cases) {
    auto [dir, err] = ostrel::installDir(c.argv0, c.startDir, "");
    EXPECT_FALSE(err) << c.argv0;
    EXPECT_EQ(dir, c.want) << c.argv0;
  }
}

TEST(InstallDir, BareNameIsFoundOnPathWithoutResolvingLinks) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  std::string exe = tmp.Write("real/ostrel-x", "#!/bin/sh\n");
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  std::string link = (tmp.path() / "link").string();

  auto [dir, err] = ostrel::installDir("ostrel-x", "/start", "/no/such/dir::" + link);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(dir, link);

  auto [none, noneErr] = ostrel::installDir("ostrel-x", "/start", "/no/such/dir");
  EXPECT_TRUE(noneErr);
  EXPECT_EQ(noneErr.text, "exec: \"ostrel-x\": executable file not found in $PATH");
}

TEST(GetPath, IsTheDirectoryOfThisExecutable) {
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(ostrel::GetPath(), fs::read_symlink("/proc/self/exe").parent_path(), ec)) << ec.message();
}

}  // namespace
