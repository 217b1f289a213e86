/*
 * Checks the agent's configuration, credentials, service access and host without starting the
 * agent, and reports each finding as a row. RunCheckCommand merges the settings in start-up order,
 * file first, then environment, then defaults, and copies them into SelfCheckSettings.
 * RunSelfCheck turns that copy into rows, and PrintCheckRows aligns them. A failed check only
 * marks its row, so the later checks still run, and one failed row is enough to make the exit
 * status 1.
 */
#include "ostrel/startup/self_check.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/log/log.h"
#include "common/utils/read_file.h"
#include "ostrel/startup/log_format.h"
#include "ostrel/startup/remote_ostrel_command.h"
#include "ostrel/startup/self_check_rows.h"
#include "ostrel/startup/startup_steps.h"
#include "ostrel/status/status_server.h"

namespace ostrel {
namespace {

// Reads the configuration file into the options as start-up does; how that went is the row.
CheckRow readConfigFile(FlagSet& flags, const std::string& path) {
  if (path.empty()) return {"config file", true, "none (options from the command line and environment)", ""};
  auto [text, err] = common::utils::ReadWholeFile(path);
  if (err) {
    return {"config file", false, path + ": " + err.text,
            "check the path and that the agent's user may read it (ostrel without -f writes one)"};
  }
  // Parsing writes through the flags into the options they are bound to, so the later checks see
  // the file's values.
  auto args = ConfigFileArguments(text);
  auto parsed = flags.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::Ok) {
    std::string why = parsed.outcome == FlagSet::Outcome::Help ? "a help request" : parsed.error;
    return {"config file", false, path + ": " + why, "fix that line: each line is one option, name=value"};
  }
  // Counts only what comes before the terminator: two option lines, an empty line and a third
  // option report 2 options.
  size_t used = 0;
  for (const auto& a : args) {
    if (a == "--") break;  // an empty line ends the options
    ++used;
  }
  return {"config file", true, path + " (" + std::to_string(used) + " options)", ""};
}

}  // namespace

std::vector<NamedAddress> AgentListenAddresses(const Options& o) {
  std::vector<NamedAddress> addresses;
  if (o.debug) {
    const char* realm = std::getenv("REALM");
    // Mirrors the status server's own choice of address: "localhost:5019" when REALM is "local",
    // otherwise ":5019" for every interface. The port check is only meaningful while the two
    // agree.
    const bool local = realm != nullptr && std::string(realm) == "local";
    addresses.push_back({"status port", (local ? "localhost:" : ":") + std::to_string(kStatusServerPort)});
  }
  if (!o.metricsListen.empty()) addresses.push_back({"metrics port", o.metricsListen});
  return addresses;
}

std::vector<CheckRow> RunSelfCheck(const SelfCheckSettings& s) {
  const Options& o = s.options;
  std::vector<CheckRow> rows;
  rows.push_back(s.configFile);
  rows.push_back(CheckCredentials(o));
  // Must come before CheckService, which sends its request with the roots configured here.
  rows.push_back(CheckRootCAs(o));
  rows.push_back(CheckServiceProxy(o.apiHost));
  auto service = CheckService(o, s.bypassSSL, std::string("ostreld-agent v") + OSTREL_VERSION_TEXT);
  rows.push_back(std::move(service.service));
  rows.push_back(std::move(service.clock));
  rows.push_back(CheckWritableDir("file-cache-dir", o.fileCacheDir));
  if (o.disableSpool) {
    rows.push_back({"spool-dir", true, "off (disable-spool)", ""});
  } else {
    // An empty spool-dir falls back to the same default as start-up, "spool" beside the file cache
    // directory.
    rows.push_back(CheckWritableDir("spool-dir", o.spoolDir.empty() ? DefaultSpoolDir(o.fileCacheDir) : o.spoolDir));
  }
  rows.push_back(CheckTool("ping", "iputils-ping", s.path));
  rows.push_back(CheckTool("nc", "netcat-openbsd", s.path));
  rows.push_back(CheckTool("dig", "bind9-dnsutils", s.path));
  if (s.listenAddresses.empty()) {
    rows.push_back({"status port", true, "not used (the status server runs only with --debug)", ""});
  }
  for (auto& row : CheckPortsFree(s.listenAddresses)) rows.push_back(std::move(row));
  return rows;
}

void PrintCheckRows(const std::vector<CheckRow>& rows, std::ostream& out) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.name.size());
  for (const auto& r : rows) {
    // Pads names to the longest plus two spaces: with a longest name of 14, "ping" is followed by
    // 12. The advice line below is indented by the six status characters and the same width, so
    // its arrow starts in the value column.
    out << (r.ok ? "ok    " : "FAIL  ") << r.name << std::string(width - r.name.size() + 2, ' ') << r.value << '\n';
    if (!r.ok) out << "      " << std::string(width + 2, ' ') << "-> " << r.advice << '\n';
  }
  out.flush();
}

int RunCheckCommand(FlagSet& flags, Options& o, bool bypassSSL) {
  SelfCheckSettings s;
  s.configFile = readConfigFile(flags, o.configfile);
  // Runs after the file is read because it fills only empty fields: a token from the file or
  // command line wins over OSTREL_TOKEN.
  TakeIdentityFromEnvironment(o);
  // The findings go to standard output; log lines only with -v, to standard error, never to the
  // agent's log file.
  common::log::SetupLog(o.verbose || o.debug ? "DEBUG" : "NOTICE");
  // An unknown format is not applied here; it becomes a failed row further down, so the other
  // checks still run.
  if (o.logFormat == "text" || o.logFormat == "json") SetLogFormat(o.logFormat);
  if (!o.verbose) common::log::SetOutput([](std::string_view) {});
  if (o.apiHost.empty()) o.apiHost = kDefaultApiHost;
  // Taken by value once the defaults are in; later changes to the options would not reach the
  // checks.
  s.options = o;
  s.bypassSSL = bypassSSL;
  if (const char* path = std::getenv("PATH")) s.path = path;
  s.listenAddresses = AgentListenAddresses(o);
  auto rows = RunSelfCheck(s);
  if (o.logFormat != "text" && o.logFormat != "json") {
    // Goes in second, right after the config file row, which RunSelfCheck puts first.
    rows.insert(rows.begin() + 1, {"log-format", false, "\"" + o.logFormat + "\"", "use text or json"});
  }
  PrintCheckRows(rows, std::cout);
  return std::all_of(rows.begin(), rows.end(), [](const CheckRow& r) { return r.ok; }) ? 0 : 1;
}

}  // namespace ostrel
