/*
 * Runs the sign-in and team-choice dialogs against a fake HTTP service and checks the printed
 * text, the requests sent and the exit status. Sign-in tests mostly type through a
 * pseudo-terminal, because the hidden password needs terminal modes; team-choice tests feed
 * answers through a plain pipe. Dialogs that end the process run as death tests, where a child
 * does the whole exchange and the parent matches its standard error and exit status. SetUp
 * prepares the service first, and a test may then replace a reply, but only before it starts the
 * dialog.
 */
#include "common/auth/auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "common/api/api.h"
#include "common/ssl/client.h"
#include "console.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace {

using authtest::Console;
using testsupport::FakeService;
using testsupport::Reply;

const std::string kEmail = "me@example.com";
const std::string kPrompt = "Password (typing will be hidden): ";
// The same prompt for death-test patterns, where bare parentheses would form a group instead of
// matching themselves.
const std::string kPromptPattern = "Password \\(typing will be hidden\\): ";
// Serves as exact text and inside a pattern: its only special character is the full stop, which
// also matches itself.
const std::string kRetry = "Could not authenticate. Please reenter your password\n";

std::string Basic(const std::string& userPass) {
  std::string out(4 * ((userPass.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(userPass.data()), static_cast<int>(userPass.size())));
  return "Basic " + out;
}

class AuthorizeClient : public testing::Test {
 protected:
  void SetUp() override {
    // This style starts the child by running the test program again up to the death statement, so
    // the child builds its own fixture and service instead of inheriting a fork of a process with
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    common::ssl::ConfigureRootCA("", true);  // the system store: nothing is downloaded
    svc.SetCredentials(kEmail, "right-pw", "tok-1234");
  }
  // Signs in on a console whose output goes to standard error too, for the death tests.
  void SignInAndExit(const std::vector<std::string>& passwords, const std::string& webHost = "") {
    Console console(true);
    // Must come before the dialog, which blocks on the console: the typist thread started here
    // waits for each prompt and answers it.
    console.SignIn(kEmail, passwords);
    common::auth::AuthorizeClient(webHost.empty() ? svc.BaseUrl() : webHost, false, console.Lines(), console.Out());
    // Reached only when the dialog returns; status 0 then fails the callers, which expect 1.
    std::exit(0);
  }
  FakeService svc;
};

TEST_F(AuthorizeClient, WrongPasswordThenEditedRightOne) {
  Console console;
  // The two delete characters erase X and Y, so the password sent is "right-pw".
  console.SignIn(kEmail, {"wrong", "right-pwXY\x7f\x7f"});
  std::string token = common::auth::AuthorizeClient(svc.BaseUrl(), false, console.Lines(), console.Out());
  EXPECT_EQ(token, "tok-1234");
  // Typed text is absent because the console collects what the dialog writes to its stream, not
  // the terminal's echo.
  EXPECT_EQ(console.Text(),
            "Sign in to your Tessvale account. If you do not have an account, sign up for free at: " +
                std::string(common::auth::kSignUpUrl) + "\nEmail: " + kPrompt + kRetry + kPrompt);

  auto sent = svc.Requests("POST", "/signin/oauth/authorize");
  ASSERT_EQ(sent.size(), 2u);  // the e-mail is asked once, the password twice
  EXPECT_EQ(sent[0].Header("Authorization"), Basic(kEmail + ":wrong"));
  EXPECT_EQ(sent[1].Header("Authorization"), Basic(kEmail + ":right-pw"));
  EXPECT_EQ(sent[1].body, "");
}

TEST_F(AuthorizeClient, TokenDecidesNotTheStatus) {
  // A refusal status with a token in the body still counts as signed in.
  svc.Handle("POST", "/signin/oauth/authorize", [](const auto&) { return Reply(401, R"({"token":"tok-401"})"); });
  Console console;
  console.SignIn(kEmail, {"whatever"});
  EXPECT_EQ(common::auth::AuthorizeClient(svc.BaseUrl(), false, console.Lines(), console.Out()), "tok-401");
}

TEST_F(AuthorizeClient, ThreeWrongPasswordsEndWithTheError) {
  // The retry line follows the third refusal too, so three passwords give three of them; ".*"
  // takes up the next prompt in between.
  EXPECT_EXIT(SignInAndExit({"a", "b", "c"}), testing::ExitedWithCode(1),
              "(" + kRetry + ".*){3}Unable to authenticate after 3 retries:  invalid credentials\n$");
}

TEST_F(AuthorizeClient, RepliesAreMergedAcrossTries) {
  // The first reply's error stays when later replies carry none.
  std::vector<std::string> replies = {R"({"error":{"code":7,"why":"locked"}})", "{}", "null"};
  // Shared, so copies of the handler advance one counter. Requests get replies 0, 1 and 2, and
  // later ones would get 2 again.
  auto next = std::make_shared<size_t>(0);
  svc.Handle("POST", "/signin/oauth/authorize",
             [replies, next](const auto&) { return Reply(401, replies[std::min((*next)++, replies.size() - 1)]); });
  EXPECT_EXIT(SignInAndExit({"a", "b", "c"}), testing::ExitedWithCode(1),
              "Unable to authenticate after 3 retries:  map\\[code:7 why:locked\\]\n$");
}

// No reply carries an error here, so the closing message has to print a nil value in its place.
TEST_F(AuthorizeClient, MissingErrorPrintsNil) {
  svc.Handle("POST", "/signin/oauth/authorize", [](const auto&) { return Reply(403, "{}"); });
  EXPECT_EXIT(SignInAndExit({"a", "b", "c"}), testing::ExitedWithCode(1),
              "Unable to authenticate after 3 retries:  <nil>\n$");
}

// Only one password is typed: a body that cannot be parsed must end the dialog at once, not lead
// to another prompt.
TEST_F(AuthorizeClient, ReplyThatIsNotAnObjectIsFatal) {
  svc.Handle("POST", "/signin/oauth/authorize", [](const auto&) { return Reply(502, "<html>bad gateway</html>", "text/html"); });
  EXPECT_EXIT(SignInAndExit({"a"}), testing::ExitedWithCode(1),
              "\\[ERROR\\] \nResponse from server: <html>bad gateway</html>\n"
              ".*\\[FATAL\\] Unable to parse 502 Bad Gateway response from Tessvale invalid character");
}

// The token is present but a number, which stops the dialog at the first reply instead of being
// converted to text.
TEST_F(AuthorizeClient, TokenThatIsNotTextStops) {
  svc.Handle("POST", "/signin/oauth/authorize", [](const auto&) { return Reply(200, R"({"token":42})"); });
  EXPECT_EXIT(SignInAndExit({"a"}), testing::ExitedWithCode(1), "token that is not a text\n$");
}

TEST_F(AuthorizeClient, UnreachableServiceAfterThreeAttempts) {
  // A port nobody listens on (the death test's child picks its own, hence the pattern).
  EXPECT_EXIT(SignInAndExit({"a"}, "http://127.0.0.1:" + std::to_string(testsupport::FreePort())),
              testing::ExitedWithCode(1),
              kPromptPattern + "\nUnable to complete signin request to Tessvale servers:  Post "
                               "\"http://127.0.0.1:[0-9]+/signin/oauth/authorize\": .*connection refused\n$");
}

// The space makes the URL unusable, and the message then ends without the cause that a refused
// connection adds.
TEST_F(AuthorizeClient, MalformedWebHost) {
  EXPECT_EXIT(SignInAndExit({"a"}, "http://bad host"), testing::ExitedWithCode(1),
              kPromptPattern + "\nUnable to complete signin request to Tessvale servers\n$");
}

// The e-mail can be read from a pipe, but hiding the password needs a terminal, so the dialog
// stops there with status 2. Status 9 marks a failed setup of the pipe.
TEST_F(AuthorizeClient, NoTerminalForThePassword) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], "me@example.com\n", 15) != 15) std::exit(9);
        common::auth::LineReader lines(fds[0]);
        common::auth::AuthorizeClient(svc.BaseUrl(), false, lines, std::cerr);
      },
      testing::ExitedWithCode(2), "inappropriate ioctl for device");
}

// --- Team choice ---

class GetTeamId : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    common::ssl::ConfigureRootCA("", true);
    // Carries the same token that the service is told to require on the next line.
    common::api::WithConfig({"tok-1234", "ostreld-agent vtest", 2, std::chrono::seconds(30)});
    svc.RequireToken("tok-1234");
    svc.SetTeams({{{"id", "t-a"}, {"name", "Alpha"}}, {{"id", "t-b"}, {"name", "Beta"}}});
  }
  // The chosen team and what was printed, with `answers` typed on the console.
  std::pair<std::string, std::string> Choose(const std::string& answers) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Written before anything reads, which works because these short answers fit in the pipe's
    // buffer.
    EXPECT_EQ(write(fds[1], answers.data(), answers.size()), ssize_t(answers.size()));
    // With the write end closed the dialog meets the end of input when the answers run out; left
    // open, it would block forever.
    close(fds[1]);
    common::auth::LineReader lines(fds[0]);
    std::ostringstream out;
    std::string id = common::auth::GetTeamId(svc.BaseUrl(), false, lines, out);
    close(fds[0]);
    return {id, out.str()};
  }
  FakeService svc;
};

TEST_F(GetTeamId, SingleTeamIsChosenWithoutAsking) {
  svc.SetTeams({{{"id", "t-only"}, {"name", "Only"}}});
  // The empty input shows that nothing had to be read, and the output holds neither a list nor a
  // question.
  EXPECT_EQ(Choose(""), std::make_pair(std::string("t-only"), std::string("\n")));
}

TEST_F(GetTeamId, ListsTeamsAndReadsTheNumber) {
  // Numbering starts at 0, so answer 1 picks the second team.
  EXPECT_EQ(Choose("1\n"), std::make_pair(std::string("t-b"), std::string("\n0) Alpha\n1) Beta\n\nSelect a Team: ")));
}

TEST_F(GetTeamId, AsksAgainAfterAnswersThatAreNoListedNumber) {
  // Rejected in turn are a word, a number below the range, one just past the last index 1, and an
  // empty line. The fifth answer, 0, is accepted, so the question appears five times; five bad
  // answers would end the dialog.
  auto [id, out] = Choose("x\n-1\n2\n\n0\n");
  EXPECT_EQ(id, "t-a");
  size_t asked = 0;
  for (size_t at = out.find("Select a Team: "); at != std::string::npos; at = out.find("Select a Team: ", at + 1)) ++asked;
  EXPECT_EQ(asked, 5u);
}

TEST_F(GetTeamId, StopsWithAMessage) {
  struct Case {
    Reply account;
    std::string answers;
    std::string pattern;
  };
  const Reply twoTeams(200, R"({"data":{"teams":[{"id":"t-a","name":"Alpha"},{"id":"t-b","name":"Beta"}]}})");
  // Where the account reply itself is unusable, the answers are mostly empty because the dialog
  // stops before it asks. The second pattern ends in a newline and "$" to show that no detail
  // follows when the reply names no error.
  const Case cases[] = {
      {Reply(500, R"({"error":"boom"})"), "", "\\[FATAL\\] Unable to retrieve list of teams from Tessvale API: \"boom\""},
      {Reply(200, R"({"other":1})"), "", "\\[FATAL\\] Unable to retrieve list of teams from Tessvale API\n$"},
      {Reply(200, R"({"data":{}})"), "", "Unable to retrieve list of teams from Tessvale API: the account record has no list"},
      {Reply(200, R"({"data":{"teams":[]}})"), "", "No teams found for this Tessvale account"},
      {Reply(200, R"({"data":{"teams":[{"id":1,"name":"A"},{"id":"b","name":"B"}]}})"), "1\n", "team 0 has no text id or name"},
      {twoTeams, "9\n9\n9\n9\n9\n", "No team selected after 5 answers"},
      {twoTeams, "", "No team selected: standard input ended"},
  };
  for (const auto& c : cases) {
    // The child runs the loop again up to its own case, so this call also sets the reply of the
    // child's service.
    svc.SetAccountReply(c.account);
    EXPECT_EXIT(Choose(c.answers), testing::ExitedWithCode(1), c.pattern) << c.pattern;
  }
}

}  // namespace
