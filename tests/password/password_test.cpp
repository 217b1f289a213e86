/*
 * Drives a password reader through a pseudo-terminal, with the test playing the person at the
 * keyboard. The reader runs on another thread or in a forked child, because it blocks until a line
 * ends. Typing waits for the reader to switch the terminal to raw mode, then the returned bytes,
 * the error and the restored terminal mode are checked. The remaining cases cover a descriptor
 * that is no terminal and the growth and move of the byte buffer.
 */
#include "password/password.h"

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the test types on `master`, the code under test reads `slave`.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Non-blocking, so that the read loop in Screen ends with -1 once nothing is left instead of
    // hanging.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    // A test that closes an end itself sets it to -1, which keeps the same descriptor number from
    // being closed twice.
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  termios Mode() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  bool Raw() const { return (Mode().c_lflag & (ECHO | ICANON)) == 0; }
  // Waits until the reader has switched the terminal to raw mode, so typed bytes reach it unprocessed.
  bool WaitRaw() const {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (Raw()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  void Type(const std::string& bytes) const { ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string Screen() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

// Bytes typed before raw mode would be edited and echoed by the terminal itself, so the order is
// start, wait, type.
std::string ReadTyped(Pty& pty, const std::string& typed) {
  auto result = std::async(std::launch::async, [&] { return password::readPasswd(pty.slave); });
  EXPECT_TRUE(pty.WaitRaw());
  pty.Type(typed);
  EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
  auto [pass, err] = result.get();
  EXPECT_FALSE(err) << err.text;
  return std::string(pass.view());
}

TEST(GetPasswd, EditsBytesAsTyped) {
  // The byte 0 case passes its length because a plain literal would end there, and "\x7f" "a" is
  // split because a hex escape would take the "a" as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"secret\r", "secret"},
      {"secret\n", "secret"},
      {"secret\x7f\x7f\r", "secr"},             // delete drops one byte each
      {"ab\bc\r", "ac"},                        // backspace likewise
      {"\x7f\x7f" "a\r", "a"},                  // nothing to drop
      {std::string("a\0b\r", 4), "ab"},         // byte 0 ignored
      {"a\x03\x1b\x15z\r", "a\x03\x1b\x15z"},   // interrupt, escape, kill keys are plain bytes
      {"\xc3\xa9\x7f\r", "\xc3"},               // one delete removes one byte of a two-byte character
      {"\r", ""},
  };
  for (const auto& [typed, want] : cases) {
    Pty pty;
    termios before = pty.Mode();
    EXPECT_EQ(ReadTyped(pty, typed), want) << testing::PrintToString(typed);
    termios after = pty.Mode();
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
  }
}

TEST(GetPasswd, EchoesNothing) {
  Pty pty;
  EXPECT_EQ(ReadTyped(pty, "hunter2\r"), "hunter2");
  EXPECT_EQ(pty.Screen().find("hunter2"), std::string::npos);
}

// The three bytes already read must not come back as a short password.
TEST(GetPasswd, HangupMidPasswordIsAnError) {
  Pty pty;
  auto result = std::async(std::launch::async, [&] { return password::readPasswd(pty.slave); });
  ASSERT_TRUE(pty.WaitRaw());
  pty.Type("abc");
  close(pty.master);  // the terminal goes away mid-password
  pty.master = -1;
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto [pass, err] = result.get();
  EXPECT_TRUE(err);
  EXPECT_TRUE(pass.empty());
}

TEST(GetPasswd, NoTerminalEndsWithStatus2) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [pass, err] = password::readPasswd(fds[0]);
  EXPECT_EQ(err.text, "inappropriate ioctl for device");
  // getPasswd ends the process, so it runs in a child whose exit status and stderr text are
  // matched.
  EXPECT_EXIT(password::getPasswd(fds[0]), testing::ExitedWithCode(2), "inappropriate ioctl for device");
  close(fds[0]);
  close(fds[1]);
}

TEST(GetPasswd, TerminatingSignalRestoresTheTerminal) {
  Pty pty;
  termios before = pty.Mode();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)password::readPasswd(pty.slave);
    // Reached only if the read returns; a normal exit then fails the WIFSIGNALED check below.
    _exit(0);
  }
  ASSERT_TRUE(pty.WaitRaw());
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child must die of SIGTERM itself, not exit normally after cleaning up.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The parent still holds the slave open, so it can read the mode the child left behind.
  EXPECT_EQ(pty.Mode().c_lflag, before.c_lflag);
}

TEST(SecretBytes, GrowsPastItsFirstBuffer) {
  password::SecretBytes s;
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    s.push_back(static_cast<char>('a' + i % 26));
    want.push_back(static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(s.view(), want);
  password::SecretBytes moved = std::move(s);
  EXPECT_EQ(moved.view(), want);
  // Pins that a move empties the source, so no second copy of the bytes stays behind in it.
  EXPECT_TRUE(s.empty());
}

}  // namespace
