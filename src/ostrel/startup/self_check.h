#pragma once
// The self-check (`ostrel --check`): the settings, the service and this host, examined the way the agent
// would use them, without starting the agent. One row per check; the operator reads what failed and what
// to do about it.
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/startup/flags.h"
#include "ostrel/startup/options.h"

namespace ostrel {

struct CheckRow {
  std::string name;
  bool ok = false;
  std::string value;   // what was measured or found
  std::string advice;  // on failure: what to do
};

// A listening address the agent would open: its name ("status port") and "host:port" ("" host: every
// interface; IPv6 hosts in brackets).
using NamedAddress = std::pair<std::string, std::string>;

struct SelfCheckSettings {
  Options options;        // after the configuration file, with the start-up defaults filled in
  CheckRow configFile;    // how reading the configuration file went
  bool bypassSSL = false;
  std::string path;       // the PATH searched for the diagnostic tools
  std::vector<NamedAddress> listenAddresses;
};

// Runs every check in order; never ends the process. Sets up the service client and the trusted roots
// as start-up would, so call it only where the agent itself is not running (the check command, tests).
std::vector<CheckRow> RunSelfCheck(const SelfCheckSettings& settings);

// One line per row: "ok  " or "FAIL", the name, the value; a failed row adds a line with its advice.
void PrintCheckRows(const std::vector<CheckRow>& rows, std::ostream& out);

// The addresses the agent would listen on with these options: the status port with `debug`.
std::vector<NamedAddress> AgentListenAddresses(const Options& options);

// The check command: reads the configuration file named by the options (an unreadable or malformed file
// is a failed row, not the end), fills in what start-up fills in, runs and prints the checks on standard
// output. Returns the exit status: 0 when every check passed, 1 otherwise.
int RunCheckCommand(FlagSet& flags, Options& options, bool bypassSSL);

}  // namespace ostrel
