#pragma once
// The self-check's groups of checks, one function per check (see self_check.h).
#include <optional>
#include <string>
#include <vector>

#include "ostrel/startup/self_check.h"

namespace ostrel {

// Token and team id present (the token shown masked).
CheckRow CheckCredentials(const Options& options);

// What the account request, as the sign-in sends it, found out.
struct ServiceFindings {
  CheckRow service;      // reachable, and the token accepted
  CheckRow clock;        // difference to the reply's Date header
};
// Sends the account request with the options' token through the service client (roots and proxy as
// the agent uses them). Configures the API client first.
ServiceFindings CheckService(const Options& options, bool bypassSSL, const std::string& versionString);

// The proxy the service client uses for the API host ("none" for a direct connection); a proxy
// setting that cannot be used fails. A password in the proxy URL is masked.
CheckRow CheckServiceProxy(const std::string& apiHost);

// The trusted roots the agent would load: the cafile bundle or the system store, counted. When they
// load, they are configured for the service check.
CheckRow CheckRootCAs(const Options& options);

// A directory the agent writes: exists (or can be created below its nearest existing ancestor) and takes
// a new file. Leaves nothing behind.
CheckRow CheckWritableDir(const std::string& name, const std::string& dir);

// `tool` found as an executable file in one of the directories of `path`.
CheckRow CheckTool(const std::string& tool, const std::string& package, const std::string& path);

// Each address can be bound and listened on now (address reuse as the servers set it).
std::vector<CheckRow> CheckPortsFree(const std::vector<NamedAddress>& addresses);

// The seconds between the clock here and an HTTP Date header ("Tue, 15 Dec 2026 17:20:01 GMT"),
// positive when the service is ahead; none when the header does not parse.
std::optional<long long> ClockOffsetSeconds(const std::string& dateHeader, long long localUnixSeconds);

}  // namespace ostrel
