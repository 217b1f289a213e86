#pragma once
// The local status server (debug option): "/stats", "/healthcheck" and "/pprof" on port 5019, only on
// the loop-back interface when REALM is "local". No authentication.
#include <chrono>
#include <memory>
#include <string>

#include "common/utils/error.h"
#include "ostrel/http_server/owned_server.h"
#include "ostrel/manager/manager.h"

namespace httplib {
class Server;
}

namespace ostrel {

constexpr int kStatusServerPort = 5019;
// How long a connection may stay idle (before its first request or between two) before it is closed.
constexpr std::chrono::seconds kStatusKeepAlive{1};

// No error while the manager runs; otherwise "Ostrel is not running, is currently in '<status>' state"
// ("unknown" before Start).
common::utils::Error healthcheck(const Manager& manager);

// The one-line health answer, line feed included.
std::string healthAnswer(const std::string& versionString, const Manager& manager);

// Registers the three handlers on `server` (exact paths, any method).
void registerStatusHandlers(httplib::Server& server, const std::string& versionString,
                            std::shared_ptr<Manager> manager);

// Serves each connection on a thread of its own, closes idle connections after kStatusKeepAlive and
// binds without port sharing.
void configureStatusConnections(httplib::Server& server);

// Serves on port 5019 (":5019", or "localhost:5019" when REALM is "local") on a thread of its own until
// the returned owner stops it; a listening failure, or serving that ends before a stop, ends the agent
// through the fatal log.
std::unique_ptr<OwnedServer> launchStatsServer(std::string versionString, std::shared_ptr<Manager> manager);
// The same on a given host ("" for every interface) and port (0: one of the system's choice).
std::unique_ptr<OwnedServer> launchStatsServerAt(const std::string& host, int port, std::string versionString,
                                                 std::shared_ptr<Manager> manager);

}  // namespace ostrel
