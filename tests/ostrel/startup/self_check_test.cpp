#include "ostrel/startup/self_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <filesystem>
#include <sstream>

#include "common/utils/unique_fd.h"
#include "ostrel/startup/self_check_rows.h"
#include "support/loopback_listener.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

using namespace std::chrono_literals;
using ostrel::CheckRow;
using ostrel::SelfCheckSettings;
using testsupport::FakeService;
using testsupport::TempDir;

namespace {

std::string httpDate(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The account request as the service answers it: 401 for any token but "good-token", and every reply
// with the Date header of its clock.
void answerAccount(FakeService& svc, std::chrono::seconds clockOffset = 0s) {
  svc.Handle("GET", "/account", [clockOffset](const testsupport::RecordedRequest& req) {
    testsupport::Reply r(200, R"({"data":{"teams":[{"id":"team-1","name":"Team"}]}})");
    if (req.Header("Authorization") != "bearer good-token") r = testsupport::Reply(401, R"({"error":"unauthorized"})");
    r.headers.emplace("Date", httpDate(std::chrono::system_clock::now() + clockOffset));
    return r;
  });
}

// A directory holding only the named tools (links to a real program: the check looks, never runs).
std::string toolDir(const TempDir& dir, const std::string& name, std::initializer_list<const char*> tools) {
  std::filesystem::create_directories(dir.path() / name);
  for (const char* t : tools) std::filesystem::create_symlink("/bin/true", dir.path() / name / t);
  return (dir.path() / name).string();
}

// Every check passing: the fake service, writable temp directories, all tools, a free port.
SelfCheckSettings passing(const FakeService& svc, const TempDir& dir) {
  SelfCheckSettings s;
  s.configFile = {"config file", true, "none", ""};
  s.options.token = "good-token";
  s.options.teamId = "team-1";
  s.options.apiHost = svc.BaseUrl();
  s.options.fileCacheDir = dir.File("cache");
  s.path = toolDir(dir, "bin", {"ping", "nc", "dig"});
  s.listenAddresses = {{"status port", "127.0.0.1:" + std::to_string(testsupport::FreePort())}};
  return s;
}

const CheckRow& row(const std::vector<CheckRow>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return r;
  static const CheckRow missing{"(missing)", false, "", ""};
  ADD_FAILURE() << "no row " << name;
  return missing;
}

std::string failures(const std::vector<CheckRow>& rows) {
  std::ostringstream out;
  for (const auto& r : rows)
    if (!r.ok) out << r.name << ": " << r.value << "\n";
  return out.str();
}

}  // namespace

TEST(SelfCheck, AllPassAgainstAWorkingService) {
  FakeService svc;
  answerAccount(svc);
  TempDir dir;
  auto rows = ostrel::RunSelfCheck(passing(svc, dir));
  EXPECT_EQ(failures(rows), "");
  EXPECT_NE(row(rows, "service").value.find("token accepted, status 200"), std::string::npos);
  EXPECT_NE(row(rows, "credentials").value.find("token xxxxxxxxxx,"), std::string::npos);  // masked
  EXPECT_EQ(row(rows, "credentials").value.find("good-token"), std::string::npos);
  EXPECT_EQ(row(rows, "service proxy").value, "none (direct connection)");
  // The check leaves no trace in the directories the agent will create.
  EXPECT_FALSE(std::filesystem::exists(dir.File("cache")));
  ASSERT_EQ(svc.Count("GET", "/account"), 1u);
  EXPECT_EQ(svc.Requests("GET", "/account")[0].Header("Authorization"), "bearer good-token");
}

// Each failing check against a real cause; the other checks still run and the failing row says why.
TEST(SelfCheck, EachFailureNamesItsCause) {
  struct Case {
    const char* what;
    std::function<void(SelfCheckSettings&, FakeService&, const TempDir&)> cause;
    std::vector<std::pair<const char*, const char*>> failing;  // row name, a piece of its value
  };
  const Case cases[] = {
      {"stopped service",
       [](SelfCheckSettings& s, FakeService&, const TempDir&) {
         int port = 0;
         {
           FakeService stopped;
           port = stopped.Port();
         }
         s.options.apiHost = "http://127.0.0.1:" + std::to_string(port);
       },
       {{"service", "connection refused"}, {"clock", "not measured"}}},
      {"wrong token", [](SelfCheckSettings& s, FakeService&, const TempDir&) { s.options.token = "stale-token"; },
       {{"service", "refused: status 401"}}},
      {"api-host naming another server",  // the fake's 404 page: neither the account nor a Date header
       [](SelfCheckSettings& s, FakeService& svc, const TempDir&) { s.options.apiHost = svc.BaseUrl() + "/elsewhere"; },
       {{"service", "/elsewhere/account: status 404"}, {"clock", "no Date header"}}},
      {"api-host naming a web server that answers 200",
       [](SelfCheckSettings& s, FakeService& svc, const TempDir&) {
         svc.Handle("GET", "/site/account", [](const testsupport::RecordedRequest&) {
           testsupport::Reply r(200, "<html><body>Internal server error</body></html>", "text/html");
           r.headers.emplace("Date", httpDate(std::chrono::system_clock::now()));
           return r;
         });
         s.options.apiHost = svc.BaseUrl() + "/site";
       },
       {{"service", "but the reply is not the service's JSON (text/html, 47 bytes)"}}},
      {"no credentials",
       [](SelfCheckSettings& s, FakeService&, const TempDir&) {
         s.options.token.clear();
         s.options.teamId.clear();
       },
       {{"credentials", "no token"}, {"service", "not asked"}, {"clock", "not measured"}}},
      {"clock an hour behind", [](SelfCheckSettings&, FakeService& svc, const TempDir&) { answerAccount(svc, -3600s); },
       {{"clock", "service behind"}}},
      {"cache and spool below a regular file",
       [](SelfCheckSettings& s, FakeService&, const TempDir& dir) {
         std::string file = dir.Write("plain", "not a directory");
         s.options.fileCacheDir = file + "/cache";
         s.options.spoolDir = file + "/deeper/spool";
       },
       {{"file-cache-dir", "is not a directory"}, {"spool-dir", "is not a directory"}}},
      {"tools missing on PATH",
       [](SelfCheckSettings& s, FakeService&, const TempDir& dir) {
         s.path = toolDir(dir, "some-tools", {"ping"}) + ":" + dir.File("nowhere");
       },
       {{"tool nc", "not found"}, {"tool dig", "not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService svc;
    answerAccount(svc);
    TempDir dir;
    SelfCheckSettings s = passing(svc, dir);
    c.cause(s, svc, dir);
    auto rows = ostrel::RunSelfCheck(s);
    size_t failed = 0;
    for (const auto& r : rows) failed += r.ok ? 0 : 1;
    EXPECT_EQ(failed, c.failing.size()) << failures(rows);
    for (const auto& [name, piece] : c.failing) {
      const CheckRow& r = row(rows, name);
      EXPECT_FALSE(r.ok) << name;
      EXPECT_NE(r.value.find(piece), std::string::npos) << name << ": " << r.value;
      EXPECT_FALSE(r.advice.empty()) << name;
    }
  }
}

TEST(SelfCheck, ClockOffsetIsTheServiceClockMinusOurs) {
  EXPECT_EQ(ostrel::ClockOffsetSeconds("Tue, 15 Dec 2026 17:20:01 GMT", 1797355201), 0);
  EXPECT_EQ(ostrel::ClockOffsetSeconds("Tue, 15 Dec 2026 17:20:31 GMT", 1797355201), 30);
  EXPECT_EQ(ostrel::ClockOffsetSeconds("Tue, 15 Dec 2026 16:20:01 GMT", 1797355201), -3600);
  for (const char* bad : {"", "yesterday", "Tue, 15 Dec 2026 17:20:01 UTC", "Tue, 15 Dec 2026 17:20:01 GMT trailing"})
    EXPECT_FALSE(ostrel::ClockOffsetSeconds(bad, 0)) << bad;
}

TEST(SelfCheck, PortInUseFailsAndAFreeOneIsOk) {
  const testsupport::LoopbackListener taken(1);
  const std::string busy = "127.0.0.1:" + std::to_string(taken.Port());
  const std::string free = "127.0.0.1:" + std::to_string(testsupport::FreePort());

  auto rows = ostrel::CheckPortsFree({{"status port", busy}, {"metrics port", free}, {"odd", "localhost"}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].ok);
  EXPECT_NE(rows[0].value.find("address already in use"), std::string::npos) << rows[0].value;
  EXPECT_TRUE(rows[1].ok) << rows[1].value;
  EXPECT_FALSE(rows[2].ok);
  EXPECT_NE(rows[2].value.find("missing port"), std::string::npos) << rows[2].value;
}

TEST(SelfCheck, RootsFromCafileAreCounted) {
  TempDir dir;
  auto certs = testsupport::MakeTestCerts(dir);
  ostrel::Options o;
  o.cafile = certs.ca.certPath;
  auto good = ostrel::CheckRootCAs(o);
  EXPECT_TRUE(good.ok) << good.value;
  EXPECT_NE(good.value.find("1 certificates from"), std::string::npos) << good.value;

  o.cafile = certs.ca.keyPath;  // PEM, but no certificate in it
  EXPECT_FALSE(ostrel::CheckRootCAs(o).ok);
  o.cafile = dir.File("missing.pem");
  auto missing = ostrel::CheckRootCAs(o);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.find("no such file"), std::string::npos) << missing.value;
}

TEST(SelfCheck, ProxyRowShowsTheServiceProxyWithoutItsPassword) {
  struct EnvGuard {  // puts back what the environment had
    std::optional<std::string> saved;
    EnvGuard() {
      if (const char* v = std::getenv("HTTPS_PROXY")) saved = v;
    }
    ~EnvGuard() { saved ? ::setenv("HTTPS_PROXY", saved->c_str(), 1) : ::unsetenv("HTTPS_PROXY"); }
  } guard;
  ::setenv("HTTPS_PROXY", "http://agent:s3cret@proxy.example:3128", 1);
  auto via = ostrel::CheckServiceProxy("https://api.example/v1");
  EXPECT_TRUE(via.ok);
  EXPECT_EQ(via.value, "http://agent:xxxxx@proxy.example:3128");
  ::setenv("HTTPS_PROXY", "ftp://proxy.example:21", 1);
  auto bad = ostrel::CheckServiceProxy("https://api.example/v1");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.find("unsupported proxy scheme"), std::string::npos) << bad.value;
}

TEST(SelfCheck, PrintsOneLinePerCheckAndAdviceUnderFailures) {
  std::ostringstream out;
  ostrel::PrintCheckRows({{"clock", true, "0 s", ""}, {"tool dig", false, "not found on PATH", "install it"}},
                         out);
  EXPECT_EQ(out.str(),
            "ok    clock     0 s\n"
            "FAIL  tool dig  not found on PATH\n"
            "                -> install it\n");
}
