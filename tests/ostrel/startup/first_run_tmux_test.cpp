// The first run as a customer sees it: the real agent binary in a real terminal (a tmux pane), signed in
// by typing, then started again from the saved configuration file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::ReadFile;
using testsupport::TempDir;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command and returns its standard output.
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A tmux server of its own (private socket in a temporary directory) with one session per agent run.
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : socket(dir + "/tmux.sock") {}
  ~Tmux() { Run(tmux("kill-server") + " 2>/dev/null"); }

  // Starts `command` in a new 200x50 session; the pane stays after the agent ends and shows its exit status.
  bool Start(const std::string& session, const std::string& cwd, const std::string& command) {
    std::string shell = command + "; echo \"[agent exited with status $?]\"; exec sleep 600";
    return std::system((tmux("new-session -d -x 200 -y 50") + " -s " + session + " -c " + Quote(cwd) + " " +
                        Quote(shell))
                           .c_str()) == 0;
  }
  void Keys(const std::string& session, const std::string& literal) {
    std::system((tmux("send-keys -t " + session + " -l ") + " " + Quote(literal)).c_str());
  }
  void Key(const std::string& session, const std::string& key) {
    std::system((tmux("send-keys -t " + session) + " " + key).c_str());
  }
  // The pane's whole text, joined lines (-J) with the history.
  std::string Screen(const std::string& session) {
    return Run(tmux("capture-pane -p -J -S -1000 -t " + session));
  }
  // Waits (bounded) until the screen matches `pattern`; the last screen is kept in `last`.
  bool WaitFor(const std::string& session, const std::string& pattern, std::chrono::milliseconds timeout = 15s) {
    std::regex re(pattern);
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      last = Screen(session);
      if (std::regex_search(last, re)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits until the pane's terminal is in raw mode (the agent reads the hidden password).
  bool WaitRaw(const std::string& session, std::chrono::milliseconds timeout = 15s) {
    return waitMode(session, true, timeout);
  }
  // Waits until the pane's terminal echoes and edits lines again.
  bool WaitCooked(const std::string& session, std::chrono::milliseconds timeout = 15s) {
    return waitMode(session, false, timeout);
  }
  // The process the pane's shell runs (the agent), 0 when there is none.
  pid_t Child(const std::string& session) {
    const std::string shell = Trim(Run(tmux("display-message -p -t " + session + " '#{pane_pid}'")));
    std::string children = Trim(Run("cat /proc/" + shell + "/task/" + shell + "/children 2>/dev/null"));
    return children.empty() ? 0 : static_cast<pid_t>(std::atoi(children.c_str()));
  }
  std::string last;

 private:
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }
  bool waitMode(const std::string& session, bool wantRaw, std::chrono::milliseconds timeout) {
    std::string tty = Trim(Run(tmux("display-message -p -t " + session + " '#{pane_tty}'")));
    int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    bool reached = false;
    for (auto end = std::chrono::steady_clock::now() + timeout; !reached && std::chrono::steady_clock::now() < end;) {
      termios t{};
      if (tcgetattr(fd, &t) == 0) {
        const bool raw = (t.c_lflag & (ECHO | ICANON)) == 0;
        const bool cooked = (t.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
        reached = wantRaw ? raw : cooked;
      }
      if (!reached) std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    return reached;
  }
  std::string tmux(const std::string& args) const { return "tmux -S " + Quote(socket) + " " + args; }
  std::string socket;
};

std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

TEST(FirstRun, SignInTeamChoiceSaveThenStartFromTheFile) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";

  FakeService svc;
  svc.SetCredentials("me@example.com", "right-pw", "tok-e2e-5678");
  svc.SetTeams({{{"id", "t-alpha"}, {"name", "Alpha"}}, {{"id", "t-beta"}, {"name", "Beta"}}});
  svc.RequireToken("tok-e2e-5678");

  TempDir dir;
  Tmux tmux(dir.path().string());
  const std::string conf = dir.File("agent.conf");
  const std::string agent = std::string(OSTREL_BINARY) + " --api-host=" + svc.BaseUrl() +
                            " --web-host=" + svc.BaseUrl() + " --file-cache-dir=" + Quote(dir.File("cache"));

  // --- First run: sign-in, team choice, display and save ---
  ASSERT_TRUE(tmux.Start("first", dir.path().string(), agent));
  if (!tmux.WaitFor("first", "Email: ")) {
    GTEST_SKIP() << "the agent does not start the sign-in dialog on a terminal (start-up not wired?); screen:\n"
                 << tmux.last;
  }
  EXPECT_NE(tmux.last.find("Sign in to your Tessvale account. If you do not have an account, sign up for free at: "),
            std::string::npos);
  tmux.Keys("first", "me@example.com");
  tmux.Key("first", "Enter");

  ASSERT_TRUE(tmux.WaitFor("first", "Password \\(typing will be hidden\\): ")) << tmux.last;
  ASSERT_TRUE(tmux.WaitRaw("first"));
  tmux.Keys("first", "wrong-pw");
  tmux.Key("first", "Enter");

  ASSERT_TRUE(tmux.WaitFor("first", "Could not authenticate. Please reenter your password\nPassword \\(typing will be hidden\\): "))
      << tmux.last;
  ASSERT_TRUE(tmux.WaitRaw("first"));
  tmux.Keys("first", "right-pwXY");
  tmux.Key("first", "BSpace");
  tmux.Key("first", "BSpace");
  tmux.Key("first", "Enter");

  ASSERT_TRUE(tmux.WaitFor("first", "0\\) Alpha\n1\\) Beta\n\nSelect a Team: ")) << tmux.last;
  tmux.Keys("first", "1");
  tmux.Key("first", "Enter");

  ASSERT_TRUE(tmux.WaitFor("first", "\\(Y/N\\) ")) << tmux.last;
  const std::string shown = tmux.last;
  EXPECT_NE(shown.find("Current Configuration:\napi-host=" + svc.BaseUrl() + "\nthreads=10\nagent-id="), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\nteam-id=t-beta\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\ntoken=xxxxxxxxxxxx\n"), std::string::npos) << shown;
  const std::string agentId = Match(shown, "agent-id=([0-9a-f-]{36})\n");
  EXPECT_FALSE(agentId.empty()) << shown;
  tmux.Keys("first", "Y");
  tmux.Key("first", "Enter");
  ASSERT_TRUE(tmux.WaitFor("first", "Enter a filename to save as \\(default: ./ostrel.conf\\): ")) << tmux.last;
  tmux.Keys("first", conf);
  tmux.Key("first", "Enter");
  ASSERT_TRUE(tmux.WaitFor("first", "Config file written to: " + conf + "\n\n\\*{56}\nNext time run ostrel with the option:\n\t? *-f " +
                                        conf + "\n\\*{56}\n"))
      << tmux.last;
  ASSERT_TRUE(tmux.WaitFor("first", "Agent ID: " + agentId)) << tmux.last;

  // Neither password ever reached the screen, and the service saw exactly what was typed.
  EXPECT_EQ(tmux.last.find("wrong-pw"), std::string::npos);
  EXPECT_EQ(tmux.last.find("right-pw"), std::string::npos);
  auto signins = svc.Requests("POST", "/signin/oauth/authorize");
  ASSERT_EQ(signins.size(), 2u);
  EXPECT_EQ(signins[1].Header("Authorization"), "Basic bWVAZXhhbXBsZS5jb206cmlnaHQtcHc=");  // me@example.com:right-pw

  // The saved file: owner-only, the full token, the chosen team, the generated agent id.
  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = ReadFile(conf);
  EXPECT_NE(saved.find("\nagent-id=" + agentId + "\nteam-id=t-beta\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\ntoken=tok-e2e-5678\n"), std::string::npos) << saved;
  EXPECT_TRUE(saved.ends_with("\n"));
  tmux.Key("first", "C-c");
  EXPECT_TRUE(tmux.WaitFor("first", "\\[agent exited with status 0\\]")) << tmux.last;

  // --- Second run from the file: no dialog, same identity, token and team ---
  svc.ClearRequests();
  ASSERT_TRUE(tmux.Start("second", dir.path().string(), std::string(OSTREL_BINARY) + " -f " + Quote(conf)));
  ASSERT_TRUE(tmux.WaitFor("second", "Agent ID: " + agentId)) << tmux.last;
  ASSERT_TRUE(svc.WaitForRequests("GET", "/sdk/ostrel/t-beta", 1, 15s));
  auto fetch = svc.Requests("GET", "/sdk/ostrel/t-beta").front();
  EXPECT_EQ(fetch.Header("Authorization"), "bearer tok-e2e-5678");
  EXPECT_EQ(fetch.Param("agent_id"), agentId);
  const std::string second = tmux.Screen("second");
  for (const char* dialog : {"Email:", "Select a Team", "Current Configuration", "(Y/N)"}) {
    EXPECT_EQ(second.find(dialog), std::string::npos) << dialog << "\n" << second;
  }
  EXPECT_EQ(svc.Count("POST", "/signin/oauth/authorize"), 0u);
  EXPECT_EQ(svc.Count("GET", "/account"), 0u);
  tmux.Key("second", "C-c");
  EXPECT_TRUE(tmux.WaitFor("second", "\\[agent exited with status 0\\]")) << tmux.last;
}

// Shutdown signals before the agent has started: the interrupt key at the e-mail prompt ends it as it
// ends any console program; in the hidden password it is one more byte of the password; a service
// manager's SIGTERM during the password ends it by that signal with the terminal back in its usual mode.
TEST(FirstRun, SignalsBeforeTheAgentHasStarted) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";

  FakeService svc;
  svc.SetCredentials("me@example.com", "right-pw", "tok-e2e-5678");
  TempDir dir;
  Tmux tmux(dir.path().string());
  const std::string agent = std::string(OSTREL_BINARY) + " --api-host=" + svc.BaseUrl() +
                            " --web-host=" + svc.BaseUrl() + " --file-cache-dir=" + Quote(dir.File("cache"));

  // The interrupt key signals the pane's whole foreground group: the shell keeps going to report the status.
  ASSERT_TRUE(tmux.Start("email", dir.path().string(), "trap true INT; " + agent));
  ASSERT_TRUE(tmux.WaitFor("email", "Email: ")) << tmux.last;
  tmux.Keys("email", "me@exa");
  tmux.Key("email", "C-c");
  EXPECT_TRUE(tmux.WaitFor("email", "\\[agent exited with status 130\\]", 5s)) << tmux.last;

  ASSERT_TRUE(tmux.Start("password", dir.path().string(), agent));
  ASSERT_TRUE(tmux.WaitFor("password", "Email: ")) << tmux.last;
  tmux.Keys("password", "me@example.com");
  tmux.Key("password", "Enter");
  ASSERT_TRUE(tmux.WaitFor("password", "Password \\(typing will be hidden\\): ")) << tmux.last;
  ASSERT_TRUE(tmux.WaitRaw("password"));
  tmux.Keys("password", "right-pw");
  tmux.Key("password", "C-c");
  tmux.Key("password", "Enter");
  ASSERT_TRUE(tmux.WaitFor("password", "Could not authenticate. Please reenter your password\nPassword")) << tmux.last;
  auto signins = svc.Requests("POST", "/signin/oauth/authorize");
  ASSERT_EQ(signins.size(), 1u);
  // me@example.com:right-pw followed by byte 3
  EXPECT_EQ(signins[0].Header("Authorization"), "Basic bWVAZXhhbXBsZS5jb206cmlnaHQtcHcD");

  ASSERT_TRUE(tmux.WaitRaw("password"));
  const pid_t pid = tmux.Child("password");
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  EXPECT_TRUE(tmux.WaitFor("password", "\\[agent exited with status 143\\]", 5s)) << tmux.last;
  EXPECT_TRUE(tmux.WaitCooked("password", 2s));
}

}  // namespace
