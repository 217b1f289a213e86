#include "ostrel/status/status_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log/log.h"
#include "common/utils/thread_name.h"
#include "common/utils/utils.h"
#include "ostrel/status/status_server_threads.h"

namespace ostrel {

namespace log = common::log;

namespace {

// Each connection is served on a thread of its own: connections that idle clients hold open never
// keep a liveness probe waiting, and the keep-alive time bounds how long an idle one holds its thread.
// Shutdown waits for the running connections, which use the server they belong to.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu);
      running++;
    }
    try {
      std::thread([this, fn] {
        common::utils::NameThisThread("status-http");
        fn();
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be started (the process is at its limit): serve it on the accepting thread
      // rather than leave the client without an answer.
      fn();
      finished();
    }
  }
  void shutdown() override {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // guarded by mu
};

}  // namespace

common::utils::Error healthcheck(const Manager& manager) {
  std::string status = manager.StatusText();
  if (status.empty()) status = "unknown";
  if (status == "running") return {};
  return common::utils::OtherError("Ostrel is not running, is currently in '" + status + "' state");
}

std::string healthAnswer(const std::string& versionString, const Manager& manager) {
  return log::Sprintf(R"({ "service": "ostreld", "healthcheck": 1, "version": "%s", "workers": %d })",
                      {log::Arg(versionString), log::Arg(manager.WorkersCount())}) +
         "\n";
}

void registerStatusHandlers(httplib::Server& server, const std::string& versionString,
                            std::shared_ptr<Manager> manager) {
  auto onAnyMethod = [&server](const std::string& path, httplib::Server::Handler h) {
    server.Get(path, h);
    server.Post(path, h);
    server.Put(path, h);
    server.Patch(path, h);
    server.Delete(path, h);
    server.Options(path, h);
  };
  onAnyMethod("/stats", [manager](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.body = manager->Stats() + "\n";
  });
  onAnyMethod("/healthcheck", [manager, versionString](const httplib::Request&, httplib::Response& res) {
    if (auto err = healthcheck(*manager)) {
      res.status = 500;
      res.body = err.text;
      return;
    }
    res.status = 200;
    res.body = healthAnswer(versionString, *manager);
  });
  onAnyMethod("/pprof", [manager](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(DumpThreads(manager->LoopThread()), "text/plain; charset=utf-8");
  });
}

void configureStatusConnections(httplib::Server& server) {
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  server.set_keep_alive_timeout(kStatusKeepAlive.count());
  // Address reuse only, so a restarted agent can listen at once; never port sharing: a second agent on
  // the same port must fail to listen instead of splitting the probes with the first.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

std::unique_ptr<OwnedServer> launchStatsServerAt(const std::string& host, int port, std::string versionString,
                                                 std::shared_ptr<Manager> manager) {
  auto server = std::make_unique<OwnedServer>();
  configureStatusConnections(server->Http());
  registerStatusHandlers(server->Http(), versionString, manager);
  if (auto [bound, err] = server->Bind(host, port); err) log::Fatal(err.text);
  server->Serve("status-server", [host, port](bool) {
    log::Fatal("listen tcp " + host + ":" + std::to_string(port) + ": status server stopped serving");
  });
  return server;
}

std::unique_ptr<OwnedServer> launchStatsServer(std::string versionString, std::shared_ptr<Manager> manager) {
  const char* realm = std::getenv("REALM");
  const bool isLocal = realm != nullptr && std::string_view(realm) == "local";
  return launchStatsServerAt(isLocal ? "localhost" : "", kStatusServerPort, std::move(versionString), std::move(manager));
}

}  // namespace ostrel
