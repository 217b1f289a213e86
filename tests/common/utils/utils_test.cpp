/*
 * Checks the duration, error-text and UUID helpers and the Handoff class, each by itself. The text
 * helpers run through tables of input and exact expected output, while UUIDs are matched against a
 * pattern and compared with one another. Handoff is driven from a single thread, so its receiver's
 * effects can be read right after Send.
 */
#include "common/utils/utils.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/handoff.h"

using namespace std::chrono_literals;

TEST(DurationText, MatchesTheTextForms) {
  // Zero units after the largest one stay (2h gives 2h0m0s), while trailing zeros of a fraction go
  // (90500ms gives 1m30.5s). The micro sign is two UTF-8 bytes; the escape ends before the s,
  // which is no hex digit.
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},         {250ms, "250ms"},       {1500us, "1.5ms"},  {45s, "45s"},
      {90500ms, "1m30.5s"}, {2h, "2h0m0s"},        {1204ms, "1.204s"}, {7ns, "7ns"},
      {1500ns, "1.5\xC2\xB5s"}, {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(common::utils::DurationText(d), want) << d.count() << "ns";
}

TEST(SystemErrorText, IsLowerCaseLikeEveryOtherText) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOTTY, "inappropriate ioctl for device"},   {EADDRINUSE, "address already in use"},
      {ENOENT, "no such file or directory"},         {EISDIR, "is a directory"},
      {EACCES, "permission denied"},                 {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset by peer"},      {ETIMEDOUT, "connection timed out"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(common::utils::ErrnoText(err), want) << err;
  EXPECT_EQ(common::utils::PathErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
  EXPECT_EQ(common::utils::ResolverErrorText(EAI_NONAME), "name or service not known");
}

TEST(UUID, IsRandomVersion4InCanonicalForm) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = common::utils::UUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    // The set drops repeats, so its size reaches 100 only if no two ids are equal.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Handoff, ReceiveWithTakesEverySendOnTheSendersThread) {
  common::utils::Handoff<std::string> h;
  std::vector<std::string> got;
  std::thread::id on;
  h.ReceiveWith([&](std::string v) {
    got.push_back(std::move(v));
    on = std::this_thread::get_id();
  });
  h.Send("done");  // returns at once: the receiver ran here
  h.Send("again");
  EXPECT_EQ(got, (std::vector<std::string>{"done", "again"}));
  EXPECT_EQ(on, std::this_thread::get_id());
}
