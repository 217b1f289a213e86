#include "ostrel/startup/log_format.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "support/log_capture.h"

namespace olog = common::log;

TEST(LogFormat, ChoosesTheLineFormat) {
  {
    testsupport::LogCapture capture("NOTICE");
    ostrel::SetLogFormat("text");
    olog::Notice("plain");
    ostrel::SetLogFormat("json");
    olog::Notice("structured");
    olog::SetLineComposer(nullptr);
    EXPECT_EQ(capture.Count("[NOTICE] plain"), 1u) << capture.All();
    EXPECT_EQ(capture.Count(R"("level":"NOTICE")", R"("msg":"structured")"), 1u) << capture.All();
  }
  for (const char* bad : {"JSON", "yaml", ""}) {
    EXPECT_EXIT(ostrel::SetLogFormat(bad), ::testing::ExitedWithCode(1),
                "\\[FATAL\\] Log format '" + std::string(bad) + "' is invalid, select from: \\[text json\\]")
        << bad;
  }
}
