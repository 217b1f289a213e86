#include "common/utils/json_log_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "common/log/log.h"
#include "common/utils/json.h"
#include "support/log_capture.h"

namespace olog = common::log;
using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::JsonLogLineAt;
using common::utils::MakeError;
using common::utils::Rfc3339Millis;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const auto kAt = std::chrono::system_clock::time_point(1797355201123ms);  // 2026-12-15T17:20:01.123Z

json parsed(const std::string& line) {
  auto r = json::parse(line, nullptr, false);
  EXPECT_FALSE(r.is_discarded()) << line;
  return r;
}

}  // namespace

TEST(JsonLogLine, FixedMembersFirstInOrder) {
  EXPECT_EQ(JsonLogLineAt(kAt, 812, "NOTICE", "Starting Remote Ostrel", {}),
            R"({"time":"2026-12-15T17:20:01.123Z","level":"NOTICE","pid":812,"msg":"Starting Remote Ostrel"})");
}

TEST(JsonLogLine, TimeIsUtcWithMilliseconds) {
  const std::pair<std::chrono::system_clock::time_point, const char*> cases[] = {
      {std::chrono::system_clock::time_point(0ms), "1970-01-01T00:00:00.000Z"},
      {kAt, "2026-12-15T17:20:01.123Z"},
      {kAt + 877ms, "2026-12-15T17:20:02.000Z"},
      {std::chrono::system_clock::time_point(-1ms), "1969-12-31T23:59:59.999Z"},
      {std::chrono::system_clock::time_point(1234567us), "1970-01-01T00:00:01.234Z"},  // truncated, not rounded
  };
  for (const auto& [at, want] : cases) EXPECT_EQ(Rfc3339Millis(at), want);
}

TEST(JsonLogLine, MessageIsEscapedAndReadsBackUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"quote \" backslash \\ tab \t", "quote \" backslash \\ tab \t"},
      {"two\nlines\r\n", "two\nlines\r\n"},  // one log line stays one physical line
      {std::string("nul \0 bell \a", 11), std::string("nul \0 bell \a", 11)},
      {"<b>&amp;</b> \xE2\x80\xA8", "<b>&amp;</b> \xE2\x80\xA8"},
      {"bad utf-8 \xC3\x28 end", "bad utf-8 \xEF\xBF\xBD( end"},  // replaced, the line still parses
  };
  for (const auto& [message, want] : cases) {
    std::string line = JsonLogLineAt(kAt, 1, "INFO", message, {});
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(parsed(line)["msg"], want) << line;
  }
}

TEST(JsonLogLine, KeyedValuesBecomeTypedMembers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<olog::Arg> values{olog::Arg("Executing step "),
                               olog::Field("step", 3.0),
                               olog::Field("test_id", std::string("t-1")),
                               olog::Field("status", 503),
                               olog::Field("bytes", uint64_t{18446744073709551615ULL}),
                               olog::Field("verify", false),
                               olog::Field("ratio", nan),
                               olog::Arg("not a field"),
                               Error(MakeError(ErrorKind::Network, "connect: connection refused"))};
  json j = parsed(JsonLogLineAt(kAt, 1, "WARN", "m", values));
  EXPECT_EQ(j["step"], 3.0);
  EXPECT_EQ(j["test_id"], "t-1");
  EXPECT_EQ(j["status"], 503);
  EXPECT_EQ(j["bytes"].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(j["verify"], false);
  EXPECT_EQ(j["ratio"], "NaN");  // JSON has no NaN: the text the message shows
  EXPECT_EQ(j["error"], "connect: connection refused");  // errors are fields wherever they are logged
  EXPECT_EQ(j.size(), 4u + 7u) << j.dump();                // the unkeyed text is in msg only
}

TEST(JsonLogLine, FieldsNeverHideFixedMembersOrEachOther) {
  std::vector<olog::Arg> values{olog::Field("msg", "spoof"), olog::Field("level", "DEBUG"),
                               Error(MakeError(ErrorKind::Other, "first")),
                               Error(MakeError(ErrorKind::Other, "second"))};
  std::string line = JsonLogLineAt(kAt, 1, "ERROR", "real", values);
  EXPECT_EQ(line, R"({"time":"2026-12-15T17:20:01.123Z","level":"ERROR","pid":1,"msg":"real","error":"first"})");
}

// Through the log itself: the message is the text line's message, levels filter as for text lines,
// and the fatal line is a JSON line too.
TEST(JsonLogLine, LogWritesComposedLines) {
  testsupport::LogCapture capture("NOTICE");
  olog::SetLineComposer(common::utils::JsonLogLine);
  olog::Debug("hidden");
  olog::Noticef("Executing step %.f for test '%s'", olog::Field("step", 2.0), olog::Field("test_id", "abc"));
  olog::Error("Unable to retrieve ostrel work: ", Error(MakeError(ErrorKind::Network, "EOF")));
  olog::SetLineComposer(nullptr);
  olog::Notice("text again");

  auto all = capture.All();
  std::vector<std::string> lines;
  for (size_t start = 0, lf; (lf = all.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(all.substr(start, lf - start));
  ASSERT_EQ(lines.size(), 3u) << all;
  json notice = parsed(lines[0]);
  EXPECT_EQ(notice["level"], "NOTICE");
  EXPECT_EQ(notice["msg"], "Executing step 2 for test 'abc'");
  EXPECT_EQ(notice["step"], 2);
  EXPECT_EQ(notice["test_id"], "abc");
  EXPECT_EQ(notice["pid"], getpid());
  json error = parsed(lines[1]);
  EXPECT_EQ(error["msg"], "Unable to retrieve ostrel work: EOF");
  EXPECT_EQ(error["error"], "EOF");
  EXPECT_NE(lines[2].find("[NOTICE] text again"), std::string::npos) << lines[2];
}

TEST(JsonLogLine, FatalLineIsJsonWithoutTheTextMarker) {
  EXPECT_EXIT(
      {
        olog::SetOutput(olog::FdWriter(STDERR_FILENO));
        olog::SetLineComposer(common::utils::JsonLogLine);
        olog::Fatalf("Can't log to file %s", "/x");
      },
      ::testing::ExitedWithCode(1), R"(\{"time":"[-0-9T:.]+Z","level":"FATAL","pid":[0-9]+,"msg":"Can't log to file /x"\})");
}
