#include "ostrel/status/status_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log/log.h"
#include "common/utils/utils.h"
#include "ostrel/manager/manager_thread_name.h"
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
        NameThisThread("status-http");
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

// The reason a listen on host:port fails, in the usual "listen tcp <addr>: bind: <reason>" form; httplib
// only reports that it failed.
std::string ListenErrorText(const std::string& host, int port) {
  const std::string addr = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return "listen tcp " + addr + ": lookup " + host + ": " + common::utils::ResolverErrorText(rc);
  }
  std::string reason = "unknown failure";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      reason = "socket: " + common::utils::ErrnoText(errno);
      continue;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = "bind: " + common::utils::ErrnoText(errno);
    } else if (listen(fd, 1) != 0) {
      reason = "listen: " + common::utils::ErrnoText(errno);
    }
    close(fd);
    break;
  }
  freeaddrinfo(res);
  return "listen tcp " + addr + ": " + reason;
}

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
  onAnyMethod("/pprof", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(DumpThreads(), "text/plain; charset=utf-8");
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

void launchStatsServerAt(const std::string& host, int port, std::string versionString,
                         std::shared_ptr<Manager> manager) {
  NameThisThread("status-server");
  httplib::Server server;
  configureStatusConnections(server);
  registerStatusHandlers(server, versionString, manager);
  // Every interface means both address families: "::" accepts IPv4 too (dual stack); hosts without
  // IPv6 fall back to "0.0.0.0".
  bool bound = host.empty() ? server.bind_to_port("::", port) || server.bind_to_port("0.0.0.0", port)
                            : server.bind_to_port(host, port);
  if (!bound) log::Fatal(ListenErrorText(host, port));
  server.listen_after_bind();
  log::Fatal("listen tcp " + host + ":" + std::to_string(port) + ": status server stopped serving");
}

void launchStatsServer(std::string versionString, std::shared_ptr<Manager> manager) {
  const char* realm = std::getenv("REALM");
  const bool isLocal = realm != nullptr && std::string_view(realm) == "local";
  launchStatsServerAt(isLocal ? "localhost" : "", kStatusServerPort, std::move(versionString), std::move(manager));
}

}  // namespace ostrel
