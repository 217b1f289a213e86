#include "ostrel/metrics_server/metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include "common/log/log.h"
#include "ostrel/metrics/exposition.h"
#include "ostrel/metrics_server/readiness.h"

namespace ostrel {

namespace {

// A scraper and a few probes at a time: each keeps a connection (and so a thread) for at most the
// keep-alive time, which also bounds how long an idle connection holds up a stop. A second: scrapes come
// seconds apart, so a longer time saves no connection and only delays the agent's orderly end.
constexpr size_t kServingThreads = 4;
constexpr time_t kKeepAliveSeconds = 1;
constexpr time_t kReadTimeoutSeconds = 5;

void registerHandlers(httplib::Server& server, std::shared_ptr<const MetricsSources> sources) {
  server.Get("/metrics", [sources](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderMetrics(Metrics(), *sources, ReadProcessStats()), kExpositionContentType);
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  server.Get("/readyz", [sources](const httplib::Request&, httplib::Response& res) {
    ReadinessFacts facts;
    facts.status = sources->status ? sources->status() : ManagerStatus::Unset;
    facts.signedIn = sources->signedIn;
    facts.now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last;
    if (Metrics().LastFetchSuccess(last)) facts.lastFetchSuccess = last;
    const std::string reason = NotReadyReason(facts);
    res.status = reason.empty() ? 200 : 503;
    res.set_content((reason.empty() ? std::string("ok") : reason) + "\n", "text/plain; charset=utf-8");
  });
}

}  // namespace

MetricsServer::~MetricsServer() { Stop(); }

common::utils::Result<std::unique_ptr<MetricsServer>> MetricsServer::Bind(const ListenAddress& address) {
  std::unique_ptr<MetricsServer> s(new MetricsServer());
  httplib::Server& http = s->server.Http();
  http.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_read_timeout(kReadTimeoutSeconds, 0);
  // Address reuse only, so a restarted agent listens at once; never port sharing, so a second agent on
  // the same address fails instead of splitting the scrapes with the first.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (auto [port, err] = s->server.Bind(address.host, address.port); err) return {nullptr, std::move(err)};
  return {std::move(s), {}};
}

void MetricsServer::Serve(MetricsSources sources) {
  if (server.Serving()) return;
  registerHandlers(server.Http(), std::make_shared<const MetricsSources>(std::move(sources)));
  server.Serve("metrics-server", [](bool clean) {
    if (!clean) common::log::Error("Metrics server stopped serving after a failure");
  });
}

void MetricsServer::Stop() { server.Stop(); }

}  // namespace ostrel
