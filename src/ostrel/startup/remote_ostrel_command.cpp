/*
 * Takes the agent from its arguments to the end of the process. Run fills one Options object from
 * the command line and the configuration file, then lets the environment fill identity fields that
 * are still empty. A StartupContext built on those options is passed from step to step:
 * certificates, sign-in, API client, team, host identity, then the queue, spool, batcher and
 * manager. The order matters, as later steps need the settings and credentials settled earlier.
 * Run leaves through std::exit and does not return to its caller.
 */
#include "ostrel/startup/remote_ostrel_command.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "build_revision.h"
#include "common/log/log.h"
#include "common/pid/pid.h"
#include "common/ssl/client.h"
#include "common/utils/read_file.h"
#include "common/utils/signals.h"
#include "common/utils/utils.h"
#include "common/utils/wait_group.h"
#include "ostrel/startup/log_format.h"
#include "ostrel/startup/self_check.h"
#include "ostrel/startup/startup_steps.h"

namespace ostrel {
namespace {

constexpr const char* kVersion = OSTREL_VERSION_TEXT;
constexpr const char* kInternalVersion = OSTREL_BUILD_REVISION;
constexpr const char* kDefaultFileCacheDir = "/tmp/tessvale/file-cabinet/file-cabinet-tmp";

// Help and parse errors both go to standard error with status 2; only an error puts its message in
// front of the usage text.
[[noreturn]] void exitWithUsage(const FlagSet& flags, const FlagSet::ParseResult& r) {
  std::string out;
  if (r.outcome == FlagSet::Outcome::Error) out = r.error + "\n";
  out += flags.Usage();
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

void parseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  auto r = flags.Parse(args);
  if (r.outcome != FlagSet::Outcome::Ok) exitWithUsage(flags, r);
}

// Anything that cannot be read as a file (missing, unreadable, a directory) ends start-up.
void applyConfigFile(FlagSet& flags, const std::string& path) {
  // The file is parsed into the same targets as the command line, so an option it names is
  // replaced and the others keep their values. A bad line ends with the usage text, just as a bad
  // argument does.
  auto [text, err] = common::utils::ReadWholeFile(path);
  if (err) common::log::Fatal("Unable to read config file", err);
  parseOrExit(flags, ConfigFileArguments(text));
}

void openLogFile(const std::string& path) {
  int fd;
  // A missing file is created, with 0666 reduced by the process's umask; an existing one is opened
  // for appending, so earlier log lines survive. O_CLOEXEC keeps the descriptor out of programs
  // the agent executes.
  if (access(path.c_str(), F_OK) != 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  else fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the calls that build the message may change errno.
    int err = errno;
    common::log::Fatal(common::log::Format("Can't log to file %s", path),
                       common::utils::OtherError(common::utils::PathErrorText("open", path, err)));
  }
  common::log::SetOutput(common::log::FdWriter(fd));  // the log file stays open for the process's life
}

}  // namespace

// Each line of the file is one more option, "--" in front; an empty line ends the list.
std::vector<std::string> ConfigFileArguments(const std::string& text) {
  // "threads=4\nverbose\n" gives "--threads=4", "--verbose" and "--". The last comes from the
  // empty text after the final newline and is what makes Parse stop, so a blank line in the middle
  // hides everything below it. Nothing is trimmed: "token = x" looks for an option named "token "
  // and fails as unknown.
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    args.push_back("--" + text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    // Tested after the push, so a last line without a newline still counts.
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return args;
}

// A service manager hands the account token, team and agent id over in the environment (OSTREL_TOKEN,
// OSTREL_TEAM_ID, OSTREL_AGENT_ID), so the token never stands on the command line, where every local user
// can read it in the process list. Options and the configuration file take precedence.
void TakeIdentityFromEnvironment(Options& o) {
  // Empty counts as not given, so even an explicit "--token=" is filled from the environment. This
  // has to run after the configuration file is applied, or the environment would fill fields first
  // and the precedence would be lost to anyone reading them in between.
  auto fill = [](std::string& value, const char* name) {
    if (!value.empty()) return;
    if (const char* env = std::getenv(name); env != nullptr) value = env;
  };
  fill(o.token, "OSTREL_TOKEN");
  fill(o.teamId, "OSTREL_TEAM_ID");
  fill(o.agentId, "OSTREL_AGENT_ID");
}

// Each help text starts with the option's established wording; what follows gives its unit, range and
// the value it takes when not given (the usage text adds a default that is not empty, zero or false).
void DefineOptions(FlagSet& f, Options& o) {
  // Registration writes these defaults into `o` at once, replacing the member initializers in
  // Options; a default changed only there has no effect on a run. The flag set keeps pointers into
  // `o`, so `o` must outlive it.
  f.String(&o.pidfile, "pidfile", 0, "",
           "Pid file: written at start with the process id, removed at an orderly stop; start-up fails when it "
           "already exists (default: none)");
  // Registered as empty, with the real default named in the help text; Run fills in
  // kDefaultApiHost later.
  f.String(&o.apiHost, "api-host", 0, "",
           std::string("Api host base url: the service's API, for work, results and stored files (default: ") +
               kDefaultApiHost + ")");
  f.String(&o.webHost, "web-host", 0, kDefaultWebHost, "Web host base url: the service's web site, for the console sign-in");
  f.String(&o.token, "token", 't', "",
           "Tessvale Auth Token: the account's API token (default: OSTREL_TOKEN, else sign in on the console)");
  f.Int(&o.threads, "threads", 'w', 10, "Number of worker threads: test steps run at the same time, 1 or more");
  f.String(&o.teamId, "team-id", 0, "",
           "team uuid: the team whose test steps this agent runs (default: OSTREL_TEAM_ID, else chosen on the "
           "console)");
  f.String(&o.agentId, "agent-id", 0, "",
           "Agent uuid: how the service tells this agent apart (default: OSTREL_AGENT_ID, else a new random id)");
  f.String(&o.name, "name", 0, "", "Agent name shown by the service (default: the host name)");
  // Text and not a switch: Run compares it with exactly "false", so "False" or "0" leave checking
  // on.
  f.String(&o.verifySsl, "verify-ssl", 0, "true",
           "Verify SSL?  (true/false): only false stops checking the service's certificate (sign-in, work, "
           "results); test steps have their own setting");
  f.Int(&o.timeout, "timeout", 0, 20, "Connection idle timeout in seconds, handed to the service with each work fetch");
  // Kept as text, so nothing here checks that it is a number, unlike timeout above.
  f.String(&o.disconnectTimeout, "disconnect-timeout", 0, "5",
           "Disconnect timeout in seconds, handed to the service with each work fetch as given");
  f.Bool(&o.ignoreEnvProxy, "ignore-env-proxy", 0, false, "Ignore HTTP_PROXY and HTTPS_PROXY environment variables");
  f.String(&o.logfile, "logfile", 'l', "", "Logfile to write to, appended to (default: standard error)");
  f.Bool(&o.verbose, "verbose", 'v', false, "Log more information: DEBUG and INFO lines too (default: NOTICE and up)");
  f.Bool(&o.debug, "debug", 0, false,
         "Enable debugging web server on port 5019 (/healthcheck, /stats, /pprof); logs as --verbose does");
  f.String(&o.configfile, "configfile", 'f', "",
           "Config file: one option per line without the dashes; its values override the command line");
  f.Bool(&o.skipConfigfile, "skip-configfile", 0, false,
         "Skip using or saving config file: no offer to save the settings at start");
  f.String(&o.cafile, "cafile", 0, "",
           "File containing certificate authorities to trust for HTTPS communication (PEM), added to the system's "
           "unless --use-system-certs=false");
  f.Bool(&o.version, "version", 0, false, "Get version number and the build's revision, then exit");
  f.String(&o.fileCacheDir, "file-cache-dir", 0, "",
           "Cache directory to store multipart files (default: /tmp/tessvale/file-cabinet/file-cabinet-tmp)");
  f.Int(&o.fileCacheSize, "file-cache-size", 0, 1,
        "Permissible cache size, Minimum 1GB: in gigabytes (10^9 bytes); beyond 80% of it the oldest files go");
  f.Bool(&o.disableDnsLookup, "disable-dns-lookup", 0, false,
         "Disables DNS lookups before performing HTTP/S test requests");
  f.Bool(&o.forceH2c, "force-h2c", 0, false, "Force h2c (HTTP/2 over HTTP cleartext) for URLs with http scheme");
  // The one switch that starts as true, so turning it off takes the "=false" form.
  f.Bool(&o.useSystemCerts, "use-system-certs", 0, true, "Use system/OS provided certificates for HTTPS authentication");
  f.String(&o.cert, "cert", 0, "", "Client certificate file (PEM-encoded) for two-way HTTPS authentication");
  f.String(&o.key, "key", 0, "", "Client key file (PEM-encoded) for two-way HTTPS authentication");
  f.String(&o.pass, "pass", 0, "", "Passphrase for client key file (default: none, an unencrypted key)");
  f.String(&o.spoolDir, "spool-dir", 0, "",
           "Directory that keeps result batches until the service has them (default: spool beside the file cache "
           "directory)");
  f.Bool(&o.disableSpool, "disable-spool", 0, false, "Keep result batches in memory only");
  f.Int(&o.spoolMaxMb, "spool-max-mb", 0, 1024,
        "Most megabytes of result batches the spool keeps, 1 or more; the oldest go first");
  // The product is what the usage text shows: "(default 168)".
  f.Int(&o.spoolMaxHours, "spool-max-hours", 0, 24 * 7, "Most hours a result batch is kept in the spool, 1 or more");
  f.Int(&o.spoolMemoryMb, "spool-memory-mb", 0, 64,
        "Most megabytes of result batches held in memory while the spool cannot be written, 0 or more; the oldest "
        "go first");
  f.String(&o.logFormat, "log-format", 0, "text", "Log line format: text or json (one JSON object per line)");
  f.Bool(&o.check, "check", 0, false, "Check the settings, the service and this host, print the findings and exit");
  f.String(&o.metricsListen, "metrics-listen", 0, "",
           "Serve Prometheus metrics and health probes on this ADDR:PORT (/metrics, /healthz, /readyz), e.g. "
           "127.0.0.1:9464 (default: off)");
}


void RemoteOstrelCommand::Run(const std::vector<std::string>& args) {
  namespace log = common::log;
  Options o;
  FlagSet flags("ostrel");
  DefineOptions(flags, o);
  parseOrExit(flags, args);
  const bool bypassSSL = o.verifySsl == "false";

  // Answered before any file, environment variable or log setting is touched, so it works whatever
  // the other options say. Unlike the usage text it goes to standard output, with status 0.
  if (o.version) {
    std::string out;
    // An empty version macro makes the first character zero, which selects the "not set" sentence.
    out += *kVersion ? std::string("Version is ") + kVersion + "\n" : "Version was not set during compilation.\n";
    out += *kInternalVersion ? std::string("Version hash is ") + kInternalVersion + "\n"
                             : "Version hash was not set during compilation.\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }

  // A file-cache-dir line in the configuration file still replaces this, since the file is parsed
  // further down.
  if (o.fileCacheDir.empty()) o.fileCacheDir = kDefaultFileCacheDir;
  if (o.fileCacheSize < 1) o.fileCacheSize = 1;
  // Leaves before the agent's own log set-up and sign-in; the process status is the command's
  // return value.
  if (o.check) std::exit(RunCheckCommand(flags, o, bypassSSL));

  if (!o.configfile.empty()) applyConfigFile(flags, o.configfile);
  TakeIdentityFromEnvironment(o);

  // Logging is set up only now because the configuration file may carry verbose, debug, log-format
  // or logfile. An error while reading that file is therefore logged before these settings apply.
  log::SetupLog(o.verbose || o.debug ? "DEBUG" : "NOTICE");
  SetLogFormat(o.logFormat);
  if (!o.logfile.empty()) openLogFile(o.logfile);
  // Placed after the log set-up so that the warning reaches the chosen output in the chosen
  // format.
  if (o.skipConfigfile && !o.configfile.empty())
    log::Warn("Ignoring --skip-configfile flag when --configfile/-f flag is used");
  if (o.apiHost.empty()) o.apiHost = kDefaultApiHost;

  // From here on the steps share this context. The line reader comes before the steps that may ask
  // on the console, and the certificate set-up before sign-in, which talks to the service.
  StartupContext ctx(o);
  ctx.bypassSSL = bypassSSL;
  BindMetricsAddress(ctx);
  PrepareLineReader(ctx);
  common::ssl::ConfigureRootCA(o.cafile, o.useSystemCerts);
  BuildLocalClientCertificate(ctx);
  // Reached without a token only if the command line, the configuration file and OSTREL_TOKEN all
  // left it empty.
  if (o.token.empty()) SignIn(ctx);
  ctx.versionString = std::string("ostreld-agent v") + kVersion;
  // Needs the token settled above, and comes before the team choice.
  ConfigureApiClient(ctx);

  // Generated only after all sources have been read, so a given id wins. Without one, each start
  // gets a new id.
  if (o.agentId.empty()) o.agentId = common::utils::UUID();
  if (o.name.empty()) {
    // The zero-filled buffer and the size less one keep the name terminated even if it is cut
    // short. If the call fails, the name stays empty and start-up goes on.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) o.name = host;
  }
  if (o.teamId.empty()) ChooseTeam(ctx);

  // Comes after the id, name and team are settled, so that the values shown and offered for saving
  // are those of this run.
  if (o.configfile.empty()) ShowAndOfferToSaveConfig(ctx);

  ReadHostIdentity(ctx);

  // Lives outside the `if` because the wait near the end is unconditional; without a pid file
  // nothing has been added to it.
  common::utils::WaitGroup pidWatchers;
  if (!o.pidfile.empty()) {
    (void)common::pid::WritePidFileAndNotify(o.pidfile, pidWatchers);  // a failure is logged; the agent goes on
  }

  ctx.signalChannel = common::utils::NotifyShutdownSignals();
  common::utils::HandOverShutdownSignals();
  // These four are created before either server or the manager is started, so nothing runs against
  // a half-built context.
  CreateRequestQueue(ctx);
  OpenResultSpool(ctx);
  CreateBatcher(ctx);
  CreateManager(ctx);

  // Logged this late so that the lines show generated and looked-up values, such as a new agent
  // id, and not empty options.
  log::Notice("Starting Remote Ostrel");
  log::Noticef("Agent Name: %s, Agent ID: %s", o.name, o.agentId);
  log::Noticef("Hostname: %s, IP Address: %s", ctx.hostName, ctx.ipAddress);
  log::Noticef("Operating System: %s", HostOs());
  log::Noticef("Disable DNS lookups before performing HTTP/S test requests?: %t", o.disableDnsLookup);
  log::Noticef("Force h2c (HTTP/2 over HTTP cleartext) for URLs with http scheme? %t", o.forceH2c);
  log::Noticef("Use system/OS provided certificates for HTTPS communication? %t", o.useSystemCerts);

  // The status server depends on debug here, while the metrics steps are called regardless of
  // metrics-listen.
  if (o.debug) LaunchStatusServer(ctx);
  LaunchMetricsServer(ctx);
  // The agent's working life passes inside this call; what follows is shutdown.
  RunManager(ctx);
  StopMetricsServer(ctx);
  // Holds the exit back until the pid file watchers have finished; otherwise the process could end
  // while one is still at work.
  pidWatchers.Wait();
  // Stopped last, just before the process ends: until then health probes see the stopped state.
  StopStatusServer(ctx);
  std::fflush(stdout);
  // std::exit does not destroy local objects such as `ctx` and `flags`, so anything that needs an
  // orderly stop must be stopped explicitly above.
  std::exit(0);
}

}  // namespace ostrel
