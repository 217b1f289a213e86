#include "ostrel/startup/startup_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/api/api.h"
#include "common/auth/auth.h"
#include "common/auth/line_reader.h"
#include "common/log/log.h"
#include "common/queue/memory_request_queue.h"
#include "common/utils/utils.h"
#include "ostrel/startup/client_cert.h"
#include "ostrel/startup/config_dialog.h"
#include "ostrel/startup/host_identity.h"
#include "ostrel/batcher/local_batcher.h"
#include "ostrel/manager/manager.h"
#include "ostrel/metrics/build_info.h"
#include "ostrel/metrics_server/metrics_server.h"
#include "ostrel/metrics/upload_metrics.h"
#include "ostrel/spool/spooled_request_queue.h"
#include "ostrel/startup/spool_pending_keeper.h"
#include "ostrel/status/status_server.h"

namespace ostrel {

struct StartupState {
  common::auth::LineReader lines{STDIN_FILENO};
  std::shared_ptr<common::queue::MemoryRequestQueue> queue;
  std::shared_ptr<common::queue::RequestQueue> uploads;  // the queue, or the spool in front of it
  std::shared_ptr<LocalBatcher> batcher;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<ResultSpool> spool;  // null when the spool is off or could not be opened
  std::unique_ptr<MetricsServer> metricsServer;  // bound when metrics-listen is set
  std::unique_ptr<OwnedServer> statusServer;     // serving when the debug option is set
  ListenAddress metricsAddress;                   // as bound (the port chosen when it asked for 0)
};

namespace {

StartupState& state(StartupContext& ctx) {
  if (!ctx.state) ctx.state = std::make_shared<StartupState>();
  return *ctx.state;
}

std::string hostOs() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

}  // namespace

std::string HostOs() { return hostOs(); }

void PrepareLineReader(StartupContext& ctx) { state(ctx); }

void BuildLocalClientCertificate(StartupContext& ctx) {
  const Options& o = ctx.options;
  ctx.localClientCertKeyPair = BuildClientKeyPair(o.cert, o.key, o.pass);
}

void SignIn(StartupContext& ctx) {
  ctx.options.token = common::auth::AuthorizeClient(ctx.options.webHost, ctx.bypassSSL, state(ctx).lines);
}

void ConfigureApiClient(StartupContext& ctx) {
  common::api::ApiConfig config;
  config.BearerToken = ctx.options.token;
  config.Version = ctx.versionString;
  config.IdleConnsPerHost = ctx.options.threads > INT32_MAX ? INT32_MAX : static_cast<int>(ctx.options.threads);
  config.IdleConnTimeoutSeconds = std::chrono::seconds(30);
  common::api::WithConfig(config);
}

void ChooseTeam(StartupContext& ctx) {
  ctx.options.teamId = common::auth::GetTeamId(ctx.options.apiHost, ctx.bypassSSL, state(ctx).lines);
}

void ShowAndOfferToSaveConfig(StartupContext& ctx) { ShowAndSaveConfig(ctx.options, state(ctx).lines); }

void ReadHostIdentity(StartupContext& ctx) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    common::log::Fatal(common::utils::OtherError(common::utils::ErrnoText(errno)));
  ctx.hostName = host;
  ctx.ipAddress = GetOutboundIP();
  ctx.installDir = GetPath();
}

void CreateRequestQueue(StartupContext& ctx) {
  state(ctx).queue = common::queue::NewMemoryRequestQueue(ctx.bypassSSL, CountingUploadHooks(ctx.bypassSSL));
  state(ctx).uploads = state(ctx).queue;
}

void OpenResultSpool(StartupContext& ctx) {
  auto& s = state(ctx);
  const Options& o = ctx.options;
  if (o.disableSpool) {
    common::log::Notice("Result spool is off: result batches are kept in memory only");
    return;
  }
  // A bound below one would drop every batch as it is written: a mistake to stop on, not to run with.
  if (o.spoolMaxMb < 1 || o.spoolMaxHours < 1)
    common::log::Fatal(common::utils::OtherError(common::log::Format(
        "spool-max-mb and spool-max-hours must be at least 1 (got %d and %d)", o.spoolMaxMb, o.spoolMaxHours)));
  if (o.spoolMemoryMb < 0)
    common::log::Fatal(common::utils::OtherError(
        common::log::Format("spool-memory-mb must not be negative (got %d)", o.spoolMemoryMb)));
  const std::string dir = o.spoolDir.empty() ? DefaultSpoolDir(o.fileCacheDir) : o.spoolDir;
  // Bounds beyond a million terabytes or a hundred years mean "no bound" and are capped there, where
  // their byte and nanosecond counts still fit.
  const SpoolLimits limits{std::min<int64_t>(o.spoolMaxMb, int64_t{1} << 40) << 20,
                           std::chrono::hours(std::min<int64_t>(o.spoolMaxHours, 1'000'000)),
                           std::min<int64_t>(o.spoolMemoryMb, int64_t{1} << 40) << 20};
  auto [spool, err] = ResultSpool::Open(dir, o.teamId, limits);
  if (err) {
    // Steps must go on whatever the disk does: the results go up from memory, as without a spool.
    common::log::Errorf("Result spool %s cannot be used, results are kept in memory only: %s", dir, err);
    return;
  }
  s.spool = spool;
  s.uploads = std::make_shared<SpooledRequestQueue>(s.queue, spool, o.apiHost, o.token);
}

std::string DefaultSpoolDir(const std::string& fileCacheDir) {
  std::filesystem::path cache(fileCacheDir);
  while (cache.has_relative_path() && cache.filename().empty()) cache = cache.parent_path();  // "dir/" is "dir"
  return (cache.parent_path() / "spool").string();
}

void CreateBatcher(StartupContext& ctx) {
  auto& s = state(ctx);
  // With the spool on, the items not cut into a batch yet are kept in it too (the spool adopted what a
  // killed run left when it opened).
  std::shared_ptr<PendingKeeper> keeper = s.spool ? NewSpoolPendingKeeper(s.spool) : nullptr;
  s.batcher = newLocalBatcher(10, 2, s.uploads, ctx.options.token, "", ctx.options.apiHost, ctx.options.teamId, {},
                              std::move(keeper));
}

void CreateManager(StartupContext& ctx) {
  auto& s = state(ctx);
  const Options& o = ctx.options;
  auto m = std::make_shared<Manager>();
  m->settings = ManagerSettings{
      .threads = o.threads,
      .agentId = o.agentId,
      .name = o.name,
      .teamId = o.teamId,
      .host = o.apiHost,
      .connectionTimeout = o.timeout,
      .disconnectTimeout = o.disconnectTimeout,
      .fileCacheDir = o.fileCacheDir,
      .fileCacheSize = o.fileCacheSize,
      .bypassSSL = ctx.bypassSSL,
      .ignoreEnvProxy = o.ignoreEnvProxy,
      .hostOs = hostOs(),
      .ipAddress = ctx.ipAddress,
      .hostName = ctx.hostName,
      .installDir = ctx.installDir,
      .disableDnsLookup = o.disableDnsLookup,
      .forceH2c = o.forceH2c,
      .useSystemCertPool = o.useSystemCerts,
      .localClientCertKeyPair = ctx.localClientCertKeyPair,
  };
  m->signalChannel = ctx.signalChannel;
  m->batcher = s.batcher;
  s.manager = m;
}

void LaunchStatusServer(StartupContext& ctx) {
  // A listening failure ends the agent here, before the manager starts.
  state(ctx).statusServer = launchStatsServer(ctx.versionString, state(ctx).manager);
}

void StopStatusServer(StartupContext& ctx) {
  if (auto& server = state(ctx).statusServer) server->Stop();
}

// Bound early, before any dialog or PID file: an address that cannot be served stops start-up at once.
void BindMetricsAddress(StartupContext& ctx) {
  const std::string& text = ctx.options.metricsListen;
  if (text.empty()) return;
  auto [address, err] = ParseListenAddress(text);
  if (err) common::log::Fatal(common::log::Format("Invalid metrics address %q (metrics-listen): %s", text, err.text));
  auto [server, bindErr] = MetricsServer::Bind(address);
  if (bindErr) common::log::Fatal("Unable to serve metrics: " + bindErr.text);
  address.port = server->Port();
  state(ctx).metricsAddress = address;
  state(ctx).metricsServer = std::move(server);
}

void LaunchMetricsServer(StartupContext& ctx) {
  auto& s = state(ctx);
  if (!s.metricsServer) return;
  MetricsSources sources{{}, {}, {}, BuildVersion(), BuildRevision(), !ctx.options.token.empty()};
  if (auto manager = s.manager) {
    sources.status = [manager] { return manager->Status(); };
    sources.workers = [manager] { return WorkerFigures{manager->WorkersCount(), manager->settings.threads}; };
  }
  if (auto spool = s.spool) sources.spool = [spool] { return SpoolFigures{spool->Count(), spool->Bytes()}; };
  s.metricsServer->Serve(std::move(sources));
  common::log::Noticef("Serving metrics on %s (/metrics, /healthz, /readyz)", ListenAddressText(s.metricsAddress));
}

void StopMetricsServer(StartupContext& ctx) {
  if (auto& server = state(ctx).metricsServer) server->Stop();
}

void RunManager(StartupContext& ctx) { state(ctx).manager->Start(); }

}  // namespace ostrel
