#pragma once
// The agent's options, as parsed from the command line and the configuration file.
#include <cstdint>
#include <string>

#include "common/api/base_urls.h"
#include "common/auth/auth.h"

namespace ostrel {

struct Options {
  std::string pidfile;
  std::string apiHost;                 // api-host
  std::string webHost;                 // web-host
  std::string token;                   // token, -t
  int64_t threads = 10;                // threads, -w
  std::string teamId;                  // team-id
  std::string agentId;                 // agent-id
  std::string name;                    // name
  std::string verifySsl = "true";      // verify-ssl
  int64_t timeout = 20;                // timeout
  std::string disconnectTimeout = "5"; // disconnect-timeout
  bool ignoreEnvProxy = false;         // ignore-env-proxy
  std::string logfile;                 // logfile, -l
  bool verbose = false;                // verbose, -v
  bool debug = false;                  // debug
  std::string configfile;              // configfile, -f
  bool skipConfigfile = false;         // skip-configfile
  std::string cafile;                  // cafile
  bool version = false;                // version
  std::string fileCacheDir;            // file-cache-dir
  int64_t fileCacheSize = 1;           // file-cache-size
  bool disableDnsLookup = false;       // disable-dns-lookup
  bool forceH2c = false;               // force-h2c
  bool useSystemCerts = true;          // use-system-certs
  std::string cert;                    // cert
  std::string key;                     // key
  std::string pass;                    // pass
  std::string spoolDir;                // spool-dir; empty: "spool" beside the file cache directory
  bool disableSpool = false;           // disable-spool
  int64_t spoolMaxMb = 1024;           // spool-max-mb; the oldest batches go beyond it
  int64_t spoolMaxHours = 24 * 7;      // spool-max-hours; batches older than this go
  int64_t spoolMemoryMb = 64;          // spool-memory-mb; batches the disk would not take, held in memory
  std::string logFormat = "text";      // log-format: text or json
  bool check = false;                  // check: run the self-check instead of the agent
  std::string metricsListen;           // metrics-listen; empty: no metrics server
};

// Build settings: the service's base URLs (overridable by option) and the agent's version.
inline constexpr const char* kDefaultApiHost = common::api::kProductionBaseUrl;
// The sign-in flow owns the web host; the option only defaults to it.
inline constexpr const char* kDefaultWebHost = common::auth::kDefaultWebHost;

}  // namespace ostrel
