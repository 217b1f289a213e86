#include "ostrel/metrics/metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include "common/log/log.h"
#include "ostrel/manager/manager_thread_name.h"
#include "ostrel/metrics/exposition.h"
#include "ostrel/metrics/readiness.h"
#include "ostrel/status/status_server.h"

namespace ostrel {

namespace {

// A scraper and a few probes at a time: each keeps a connection (and so a thread) for at most the
// keep-alive time, and a stop ends idle connections at once.
constexpr size_t kServingThreads = 4;
constexpr time_t kKeepAliveSeconds = 5;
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
    facts.status = sources->manager ? sources->manager->Status() : ManagerStatus::Unset;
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

MetricsServer::MetricsServer() : server(std::make_unique<httplib::Server>()) {}

MetricsServer::~MetricsServer() { Stop(); }

common::utils::Result<std::unique_ptr<MetricsServer>> MetricsServer::Bind(const ListenAddress& address) {
  std::unique_ptr<MetricsServer> s(new MetricsServer());
  httplib::Server& http = *s->server;
  http.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_read_timeout(kReadTimeoutSeconds, 0);
  // Address reuse only, so a restarted agent listens at once; never port sharing, so a second agent on
  // the same address fails instead of splitting the scrapes with the first.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every interface means both address families where the host has IPv6, else IPv4 alone.
  auto bind = [&](const std::string& host) {
    if (address.port != 0) return http.bind_to_port(host, address.port) ? address.port : -1;
    return http.bind_to_any_port(host);
  };
  int bound = address.host.empty() ? bind("::") : bind(address.host);
  if (bound < 0 && address.host.empty()) bound = bind("0.0.0.0");
  if (bound < 0) return {nullptr, common::utils::OtherError(ListenErrorText(address.host, address.port))};
  s->port = bound;
  return {std::move(s), {}};
}

void MetricsServer::Serve(MetricsSources sources) {
  if (thread.joinable()) return;
  httplib::Server& http = *server;
  registerHandlers(http, std::make_shared<const MetricsSources>(std::move(sources)));
  thread = std::thread([&http] {
    NameThisThread("metrics-server");
    if (!http.listen_after_bind()) common::log::Error("Metrics server stopped serving after a failure");
  });
  // A stop that came before the serving loop began would go unnoticed by it: wait (briefly) until it runs.
  for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MetricsServer::Stop() {
  if (!thread.joinable()) return;
  server->stop();
  thread.join();
}

}  // namespace ostrel
