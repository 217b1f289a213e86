#include "ostrel/status/status_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/utils/utils.h"
#include "ostrel/manager/manager_thread_name.h"
#include "ostrel/status/status_server_threads.h"

namespace ostrel {

namespace log = common::log;

namespace {

// httplib's own pool leaves its threads unnamed; this one names them so thread dumps say what they are.
class NamedTaskQueue : public httplib::TaskQueue {
 public:
  explicit NamedTaskQueue(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        NameThisThread("status-http");
        run();
      });
    }
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(fn));
    }
    cv.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !jobs.empty(); });
        if (jobs.empty()) return;
        fn = std::move(jobs.front());
        jobs.pop_front();
      }
      fn();
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  bool stop = false;                       // guarded by mu
  std::vector<std::thread> threads;
};

// The reason a listen on host:port fails, in the usual "listen tcp <addr>: bind: <reason>" form; httplib
// only reports that it failed.
std::string listenError(const std::string& host, int port) {
  const std::string addr = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return "listen tcp " + addr + ": lookup " + host + ": " + gai_strerror(rc);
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
  onAnyMethod("/pprof", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(DumpThreads(), "text/plain; charset=utf-8");
  });
}

void launchStatsServerAt(const std::string& host, int port, std::string versionString,
                         std::shared_ptr<Manager> manager) {
  NameThisThread("status-server");
  httplib::Server server;
  server.new_task_queue = [] { return new NamedTaskQueue(8); };
  // Address reuse only, so a restarted agent can listen at once; never port sharing: a second agent on
  // the same port must fail to listen instead of splitting the probes with the first.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  registerStatusHandlers(server, versionString, manager);
  // Every interface means both address families: "::" accepts IPv4 too (dual stack); hosts without
  // IPv6 fall back to "0.0.0.0".
  bool bound = host.empty() ? server.bind_to_port("::", port) || server.bind_to_port("0.0.0.0", port)
                            : server.bind_to_port(host, port);
  if (!bound) log::Fatal(listenError(host, port));
  server.listen_after_bind();
  log::Fatal("listen tcp " + host + ":" + std::to_string(port) + ": status server stopped serving");
}

void launchStatsServer(std::string versionString, std::shared_ptr<Manager> manager) {
  const char* realm = std::getenv("REALM");
  const bool isLocal = realm != nullptr && std::string_view(realm) == "local";
  launchStatsServerAt(isLocal ? "localhost" : "", kStatusServerPort, std::move(versionString), std::move(manager));
}

}  // namespace ostrel
