/*
 * Checks the logger's line format, levels, value formatting, escaping, fatal exits and behaviour
 * under threads. Tests either swap the output for a function that collects lines or run in a child
 * whose standard error is matched. Level and output belong to the whole process and outlast a
 * test: a lower level once switched on stays on, so the level test has to run before those that
 * set DEBUG. A replaced output must be put back before the buffer behind it goes away.
 */
#include "common/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "common/utils/error.h"

namespace log = common::log;
using namespace std::chrono_literals;

namespace {

// Captures every line the logger writes.
struct Capture {
  std::vector<std::string> lines;
  Capture() {
    // The text arrives as a view, so each line is copied into a string of its own.
    log::SetOutput([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Without this the logger would keep calling a function that points at the destroyed capture.
  ~Capture() { log::SetOutput(log::FdWriter(STDERR_FILENO)); }
};

}  // namespace

// Before setup a line carries two times, one with slashes and one with dashes. Exit status 3 means
// a wrong number of lines, 4 a wrong format.
TEST(Log, DefaultPrefixBeforeSetupAndOnlyErrorShown) {
  // Runs in a child so that SetupLog of other tests in this process cannot have run yet.
  EXPECT_EXIT(
      {
        Capture c;
        log::Notice("hidden");
        log::Error("shown");
        if (c.lines.size() != 1) _exit(3);
        if (!std::regex_match(c.lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{4}-\d\d-\d\d )"
                                                     R"(\d\d:\d\d:\d\d \[\d+\] \[ERROR\] shown\n)")))
          _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Log, LevelsFromSetupOnwardAndLineFormat) {
  log::SetupLog("NOTICE");
  Capture c;
  log::Debug("d");
  log::Infof("i %d", 1);
  log::Notice("n");
  log::Warnf("w %s", "x");
  log::Error("e");
  // Debug and info are dropped at NOTICE, which leaves three of the five lines.
  ASSERT_EQ(c.lines.size(), 3u);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[)" + std::to_string(getpid()) + R"(\] \[(NOTICE|WARN|ERROR)\] .*\n)");
  for (const auto& l : c.lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(c.lines[1].find("[WARN] w x\n"), std::string::npos);

  log::SetupLog("DEBUG");  // switches the lower levels on; nothing switches them off again
  log::SetupLog("ERROR");
  log::Debug("now");
  // The debug line joins the earlier three, although the latest setup asked for ERROR.
  EXPECT_EQ(c.lines.size(), 4u);
}

// A blank goes between two neighbours only if neither is text. In 1, 2, "x", 3, true that holds
// for 1 and 2 and for 3 and true, giving "1 2x3 true".
TEST(Log, PrintRulePutsBlanksOnlyBetweenNonTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {log::Sprint({"Error writing pidfile: ", log::Arg(common::utils::OtherError("boom"))}),
       "Error writing pidfile: boom"},
      {log::Sprint({"a", "b"}), "ab"},
      {log::Sprint({1, 2, "x", 3, true}), "1 2x3 true"},
      {log::Sprint({log::Arg(1.5), log::Arg(250ms)}), "1.5 250ms"},
      {log::Sprint({"list: ", log::Arg(std::vector<std::string>{"A", "B"})}), "list: [A B]"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Log, FormatVerbs) {
  // Less obvious results: 2.5 without decimals gives 2, as halves round to the even digit; a verb
  // without a value prints a marker instead of failing; and %v turns to exponent form for 1e21.
  const std::pair<std::string, std::string> cases[] = {
      {log::Format("%s [%d] [%s] ", "t", 42, "INFO"), "t [42] [INFO] "},
      {log::Format("%t %v %q", false, 3.25, "a\"b"), "false 3.25 \"a\\\"b\""},
      {log::Format("Starting step %.f for test '%s'", 2.0, "id"), "Starting step 2 for test 'id'"},
      {log::Format("%0.0f", 2.5), "2"},
      {log::Format("%d%%", 5), "5%"},
      {log::Format("%s", 1500ms), "1.5s"},
      {log::Format("%d"), "%!d(MISSING)"},
      {log::Format("%v", 1e21), "1e+21"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Outside text cannot end a line early or reach the terminal: every control character of a value is
// escaped in text lines, whichever way the line is built; the code's own format text is left alone.
TEST(Log, TextLinesEscapeControlCharactersOfValues) {
  log::SetupLog("DEBUG");
  Capture c;
  // The value holds a line break followed by text shaped like a log line, then control characters
  // with short and with hexadecimal escapes.
  const std::string forged = "id\r\n2026-01-01 00:00:00 [1] [NOTICE] Executing step 1 for test 'x'\v\f\x1b[2J\x7f\x01\t";
  log::Noticef("Executing step %.f for test '%s'", 1.0, forged);
  log::Error("Unable to extract request from item: ", common::utils::OtherError("reply: " + forged));
  // The line break belongs to the format text, so it is expected unescaped below.
  log::Warnf("first\nsecond %s", "x");
  // %q and %x show a value their own way: its control characters are escaped once, not twice.
  log::Infof("quoted %q hex %x", "a\nb\\", "\n");
  ASSERT_EQ(c.lines.size(), 4u);
  const std::string escaped =
      "id\\r\\n2026-01-01 00:00:00 [1] [NOTICE] Executing step 1 for test 'x'\\v\\f\\x1b[2J\\x7f\\x01\\t";
  EXPECT_NE(c.lines[0].find("[NOTICE] Executing step 1 for test '" + escaped + "'\n"), std::string::npos) << c.lines[0];
  EXPECT_NE(c.lines[1].find("[ERROR] Unable to extract request from item: reply: " + escaped + "\n"), std::string::npos)
      << c.lines[1];
  for (const auto& l : c.lines) {
    // Only control characters below 0x20 are counted, apart from the newline; the delete character
    // 0x7f is covered by the comparison with `escaped`.
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](unsigned char ch) { return ch < 0x20 && ch != '\n'; }), 0) << l;
  }
  EXPECT_NE(c.lines[2].find("first\nsecond x"), std::string::npos);
  EXPECT_NE(c.lines[3].find("quoted \"a\\nb\\\\\" hex 0a\n"), std::string::npos) << c.lines[3];
}

// The leading "^" shows that no time or process id comes before the tag. The two values of the
// first case join without a blank because one of them is text.
TEST(Log, FatalHasNoPrefixAndExitsOne) {
  EXPECT_EXIT(
      {
        log::SetupLog("NOTICE");
        log::Fatal("Unable to read config file", common::utils::OtherError("open x: no such file or directory"));
      },
      ::testing::ExitedWithCode(1), "^\\[FATAL\\] Unable to read config fileopen x: no such file or directory\n$");
  EXPECT_EXIT(
      {
        log::SetupLog("NOTICE");
        log::Fatalf("PID file %s already exists", "p");
      },
      ::testing::ExitedWithCode(1), "^\\[FATAL\\] PID file p already exists\n$");
  // Four backslashes in the source are two in the pattern and match one in the output: the value's
  // line break is printed as a backslash and an n.
  EXPECT_EXIT(
      {
        log::SetupLog("NOTICE");
        log::Fatalf("PID file %s already exists", "p\nq");
      },
      ::testing::ExitedWithCode(1), "^\\[FATAL\\] PID file p\\\\nq already exists\n$");
}

// Level names are case-sensitive, so the lower-case form is refused.
TEST(Log, InvalidLevelIsFatalWithTheList) {
  EXPECT_EXIT(log::SetupLog("notice"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] Log level 'notice' is invalid, select from: \\[DEBUG INFO NOTICE WARN\\]\n$");
}

TEST(Log, LinesOfThreadsNeverInterleave) {
  log::SetupLog("DEBUG");
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each thread fills its lines with 100 copies of its own letter, thread 0 with a and thread
      // 3 with d, so mixed output would show.
      for (int i = 0; i < 200; ++i) log::Infof("thread %d line %d %s", t, i, std::string(100, 'a' + static_cast<char>(t)));
    });
  for (auto& th : threads) th.join();
  // Put back before the assertion, which can leave the test early while the logger still refers to
  // the local vector and mutex.
  log::SetOutput(log::FdWriter(STDERR_FILENO));
  ASSERT_EQ(lines.size(), 800u);
  // The back-reference asks for 99 more copies of the captured letter, 100 in all, so a line with
  // a piece of another thread's text does not match.
  std::regex whole(R"(.*\[INFO\] thread (\d) line \d+ ([a-d])\2{99}\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}
