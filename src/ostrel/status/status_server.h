#pragma once
// The local status server (debug option): "/stats", "/healthcheck" and "/pprof" on port 5019, only on
// the loop-back interface when REALM is "local". No authentication.
#include <chrono>
#include <memory>
#include <string>

#include "common/utils/error.h"
#include "ostrel/manager/manager.h"

namespace httplib {
class Server;
}

namespace ostrel {

constexpr int kStatusServerPort = 5019;
// How long a connection may stay idle (before its first request or between two) before it is closed.
constexpr std::chrono::seconds kStatusKeepAlive{5};

// No error while the manager runs; otherwise "Ostrel is not running, is currently in '<status>' state"
// ("unknown" before Start).
common::utils::Error healthcheck(const Manager& manager);

// The one-line health answer, line feed included.
std::string healthAnswer(const std::string& versionString, const Manager& manager);

// Registers the three handlers on `server` (exact paths, any method).
void registerStatusHandlers(httplib::Server& server, const std::string& versionString,
                            std::shared_ptr<Manager> manager);

// Why listening on host:port ("" for every interface) fails, in the usual "listen tcp <addr>: bind:
// <reason>" form; the HTTP server only reports that it failed. Tries the listen itself.
std::string ListenErrorText(const std::string& host, int port);

// Serves each connection on a thread of its own, closes idle connections after kStatusKeepAlive and
// binds without port sharing.
void configureStatusConnections(httplib::Server& server);

// Serves on port 5019 (":5019", or "localhost:5019" when REALM is "local") until the server fails; a
// listening or serving failure ends the agent through the fatal log. Start-up runs it on a thread of its own.
[[noreturn]] void launchStatsServer(std::string versionString, std::shared_ptr<Manager> manager);
// The same on a given host ("" for every interface) and port.
[[noreturn]] void launchStatsServerAt(const std::string& host, int port, std::string versionString,
                                      std::shared_ptr<Manager> manager);

}  // namespace ostrel
