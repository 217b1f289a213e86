/*
 * Checks how a set of options is rendered as configuration text and how the console dialog shows
 * and saves it. Most tests start from the options built by Filled and compare the result with
 * kFileText, the exact unmasked file. The dialog tests feed answers to ShowAndSaveConfig through a
 * pipe, capture the output in a string stream, then look at both the output and the file on disk.
 * The order of typed lines matters: first the yes or no answer, then the file name.
 */
#include "ostrel/startup/config_dialog.h"

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utils/json.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Returns a fresh copy on each call, so a test can change one field without affecting the others.
// The lengths of the token (12 bytes) and the passphrase (9 bytes) matter, because the masking
// tests expect exactly as many x characters.
ostrel::Options Filled() {
  ostrel::Options o;
  o.apiHost = "https://api.example.test";
  o.threads = 12;
  o.agentId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  o.teamId = "team-2";
  o.name = "build agent";
  o.timeout = 30;
  o.disconnectTimeout = "7";
  o.token = "tok-abcdefgh";
  o.fileCacheDir = "/var/cache/ostrel";
  o.fileCacheSize = 3;
  o.disableDnsLookup = true;
  o.cert = "client.crt";
  o.key = "client.key";
  o.pass = "pässword";  // 9 bytes
  // Never written: pidfile, web-host, verify-ssl, ignore-env-proxy, debug, configfile, skip-configfile.
  o.pidfile = "agent.pid";
  o.webHost = "https://web.example.test";
  o.verifySsl = "false";
  o.ignoreEnvProxy = true;
  o.debug = true;
  return o;
}

// Fields that Filled leaves alone show up here with the defaults of Options: an empty cafile is
// still written, as are force-h2c and use-system-certs, so a changed default changes this text. An
// unset logfile, verbose or log format gives no line at all.
const char* kFileText =
    "api-host=https://api.example.test\n"
    "threads=12\n"
    "agent-id=0f8fad5b-d9cb-469f-a165-70867728950e\n"
    "team-id=team-2\n"
    "name=build agent\n"
    "timeout=30\n"
    "disconnect-timeout=7\n"
    "cafile=\n"
    "token=tok-abcdefgh\n"
    "file-cache-dir=/var/cache/ostrel\n"
    "file-cache-size=3\n"
    "disable-dns-lookup=true\n"
    "force-h2c=false\n"
    "use-system-certs=true\n"
    "cert=client.crt\n"
    "key=client.key\n"
    "pass=pässword\n";

TEST(ConfigFileText, WritesEveryLineInOrder) {
  EXPECT_EQ(ostrel::ConfigFileText(Filled(), false), kFileText);

  // Optional lines have a fixed place between their neighbours, so each search string includes the
  // line before and after. Verbose is written as a bare word without a value.
  auto o = Filled();
  o.logfile = "agent.log";
  o.verbose = true;
  std::string text = ostrel::ConfigFileText(o, false);
  EXPECT_NE(text.find("team-id=team-2\nlogfile=agent.log\nname=build agent\n"), std::string::npos);
  EXPECT_NE(text.find("file-cache-size=3\nverbose\ndisable-dns-lookup=true\n"), std::string::npos);
}

TEST(ConfigFileText, KeepsAChosenLogFormat) {
  auto o = Filled();
  o.logFormat = "json";
  EXPECT_EQ(ostrel::ConfigFileText(o, false), std::string(kFileText) + "log-format=json\n");
}

TEST(ConfigFileText, DisplayMasksTokenAndPassphrase) {
  std::string shown = ostrel::ConfigFileText(Filled(), true);
  // The mask has one x per byte, not per character: "pässword" has 8 letters, but its ä takes two
  // bytes in UTF-8, which gives 9.
  EXPECT_NE(shown.find("\ntoken=xxxxxxxxxxxx\n"), std::string::npos);
  EXPECT_NE(shown.find("\npass=xxxxxxxxx\n"), std::string::npos);
  EXPECT_EQ(shown.find("efgh"), std::string::npos);  // a short token shows none of itself
}

// Answers typed on the console, through a pipe.
class Typed {
 public:
  // All answers are written before anything reads them, so they must fit in the pipe's buffer or
  // the write would block. Closing the write end lets the reader meet end of input after the last
  // answer instead of waiting forever. The checks are EXPECT because ASSERT returns from the
  // function, which a constructor does not allow.
  explicit Typed(const std::string& answers) {
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], answers.data(), answers.size()), ssize_t(answers.size()));
    close(fds[1]);
    reader = std::make_unique<common::auth::LineReader>(fds[0]);
  }
  ~Typed() { close(fds[0]); }
  common::auth::LineReader& Lines() { return *reader; }

 private:
  int fds[2] = {-1, -1};
  std::unique_ptr<common::auth::LineReader> reader;
};

const std::string kQuestion = "Would you like to save these settings into a configuration file? (Y/N) ";
const std::string kWhere = "Enter a filename to save as (default: ./ostrel.conf): ";

std::string Confirmation(const std::string& file) {
  const std::string stars(56, '*');
  return "\nConfig file written to: " + file + "\n\n" + stars + "\nNext time run ostrel with the option:\n\t -f " + file +
         "\n" + stars + "\n";
}

TEST(ShowAndSaveConfig, SavesOnlyForYesAnswers) {
  // The display uses the masked text, while the saved file is compared with kFileText, which holds
  // the real token and passphrase.
  const std::string display = "\nCurrent Configuration:\n" + ostrel::ConfigFileText(Filled(), true) + "\n";
  // Case does not matter and a trailing carriage return is tolerated, but a leading space or a
  // longer word such as "yeah" counts as no.
  const std::pair<std::string, bool> cases[] = {
      {"y", true}, {"Y", true}, {"yes", true}, {"YeS", true}, {"yes\r", true},
      {"yeah", false}, {"n", false}, {"", false}, {" y", false},
  };
  for (const auto& [answer, saves] : cases) {
    TempDir dir;
    const std::string file = dir.File("agent.conf");
    Typed typed(answer + "\n" + file + "\n");
    std::ostringstream out;
    ostrel::ShowAndSaveConfig(Filled(), typed.Lines(), out);
    if (saves) {
      EXPECT_EQ(out.str(), display + kQuestion + kWhere + Confirmation(file)) << answer;
      EXPECT_EQ(ReadFile(file), kFileText);
    } else {
      // Comparing the whole output also proves that the file name is not asked for after a no,
      // although a name is waiting in the pipe.
      EXPECT_EQ(out.str(), display + kQuestion) << answer;
      EXPECT_FALSE(std::filesystem::exists(file)) << answer;
    }
  }
}

TEST(ShowAndSaveConfig, EndOfInputMeansNo) {
  Typed typed("");
  std::ostringstream out;
  ostrel::ShowAndSaveConfig(Filled(), typed.Lines(), out);
  EXPECT_TRUE(out.str().ends_with(kQuestion));
}

TEST(ShowAndSaveConfig, SkipConfigfileOnlyDisplays) {
  auto o = Filled();
  o.skipConfigfile = true;
  // A yes is ready to be read, so the missing question comes from the option and not from a lack
  // of input.
  Typed typed("y\n");
  std::ostringstream out;
  ostrel::ShowAndSaveConfig(o, typed.Lines(), out);
  EXPECT_EQ(out.str(), "\nCurrent Configuration:\n" + ostrel::ConfigFileText(o, true) + "\n");
}

TEST(ShowAndSaveConfig, DefaultFileNameInCurrentDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary directory goes away.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The empty second line picks the default name, which the confirmation shows without the "./" of
  // the question.
  Typed typed("y\n\n");
  std::ostringstream out;
  ostrel::ShowAndSaveConfig(Filled(), typed.Lines(), out);
  std::filesystem::current_path(old);
  EXPECT_TRUE(out.str().ends_with(Confirmation("ostrel.conf")));
  EXPECT_EQ(ReadFile(dir.File("ostrel.conf")), kFileText);
}

TEST(ShowAndSaveConfig, ReplacesAnOldFileOwnerOnly) {
  TempDir dir;
  // The old content is longer than the new, so overwriting without truncation would leave a tail
  // that the comparison catches. Its 0644 mode likewise shows whether the old permissions are
  // carried over.
  const std::string file = dir.Write("agent.conf", "old settings that are much longer than the new ones would be...\n");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ::umask(0);  // even a permissive creation mask leaves the file private
  Typed typed("y\n" + file + "\n");
  std::ostringstream out;
  ostrel::ShowAndSaveConfig(Filled(), typed.Lines(), out);
  ::umask(022);
  EXPECT_EQ(ReadFile(file), kFileText);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// With the JSON log every line of the display and the dialog is a JSON object; settings keep their types.
TEST(ShowAndSaveConfig, JsonLogFormatWritesOnlyJsonLines) {
  TempDir dir;
  const std::string file = dir.File("agent.conf");
  auto o = Filled();
  o.logFormat = "json";
  o.verbose = true;
  Typed typed("y\n" + file + "\n");
  std::ostringstream out;
  ostrel::ShowAndSaveConfig(o, typed.Lines(), out);
  // The JSON format affects the console only; the file keeps its key=value lines.
  EXPECT_EQ(ReadFile(file), ostrel::ConfigFileText(o, false));

  std::vector<common::utils::Value> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    auto parsed = common::utils::ParseJson(line);
    ASSERT_FALSE(parsed.err) << line;
    ASSERT_TRUE(parsed.value.is_object()) << line;
    lines.push_back(parsed.value);
  }
  // Stops the test here on a wrong count, since the checks below index into the vector.
  ASSERT_EQ(lines.size(), 5u) << out.str();  // display, two questions, two confirmation lines
  const auto& shown = lines[0];
  EXPECT_EQ(shown["msg"], "Current Configuration:");
  EXPECT_EQ(shown["level"], "NOTICE");
  EXPECT_EQ(shown["threads"], 12);
  EXPECT_EQ(shown["verbose"], true);
  EXPECT_EQ(shown["disable-dns-lookup"], true);
  EXPECT_EQ(shown["token"], "xxxxxxxxxxxx");
  EXPECT_EQ(shown["pass"], "xxxxxxxxx");
  EXPECT_EQ(shown["name"], "build agent");
  EXPECT_EQ(shown["log-format"], "json");
  // Unlike kQuestion, the message has no trailing space.
  EXPECT_EQ(lines[1]["msg"], "Would you like to save these settings into a configuration file? (Y/N)");
  EXPECT_EQ(lines[3]["msg"], "Config file written to: " + file);
  EXPECT_EQ(lines[3]["file"], file);
}

TEST(ShowAndSaveConfig, UnwritableFileIsReportedAndStartUpGoesOn) {
  TempDir dir;
  // The parent directories do not exist, so opening the file fails. Reaching the checks below
  // shows that the call returned instead of ending the process.
  const std::string file = dir.File("no/such/dir/agent.conf");
  Typed typed("y\n" + file + "\n");
  std::ostringstream out;
  ostrel::ShowAndSaveConfig(Filled(), typed.Lines(), out);
  EXPECT_NE(out.str().find("Unable to write config file " + file + ": open " + file + ": no such file or directory"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("Config file written to"), std::string::npos);
}

}  // namespace
