#pragma once
// The metrics server (option metrics-listen): "/metrics" for Prometheus, "/healthz" (the process
// answers) and "/readyz" (see readiness.h) for orchestrators. No authentication: bind it to an address
// only the scraper reaches.
//
//   auto [server, err] = MetricsServer::Bind(address);   // bound, or why not (early in start-up)
//   server->Serve(sources);                              // once the manager exists
//   server->Stop();                                      // or the destructor; joins its thread
#include <memory>

#include "common/utils/error.h"
#include "ostrel/http_server/owned_server.h"
#include "ostrel/metrics/listen_address.h"
#include "ostrel/metrics_server/metrics_page.h"

namespace ostrel {

class MetricsServer {
 public:
  // Binds `address`; connections wait in the backlog until Serve. The error is the listen failure with
  // its reason.
  static common::utils::Result<std::unique_ptr<MetricsServer>> Bind(const ListenAddress& address);
  // Serves on a thread of its own, reading `sources` at each request. Once only.
  void Serve(MetricsSources sources);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Stops taking connections, lets running requests finish and joins the serving thread. Idempotent.
  void Stop();
  // The port bound (the chosen one when the address asked for port 0).
  int Port() const { return server.Port(); }

 private:
  MetricsServer() = default;
  OwnedServer server;
};

}  // namespace ostrel
