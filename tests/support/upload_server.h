#pragma once
// A loopback HTTP server standing in for the service's upload endpoint: records every request and answers
// with scripted status codes (then 200), optionally holding requests at a gate. Also gunzip for checks.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ssl/client.h"
#include "support/gzip.h"

namespace testsupport {

// Verifying clients trust the system store; without this the first one would fetch a bundle from the
// network.
inline void UseSystemRoots() {
  static std::once_flag once;
  std::call_once(once, [] { common::ssl::ConfigureRootCA("", true); });
}

struct Upload {
  std::string method, path;
  std::string body;  // httplib inflates a body sent with Content-Encoding gzip (400 when it is not valid gzip)
  httplib::Headers headers;
  int status = 0;
};

class UploadServer {
 public:
  // Listens on `port` of 127.0.0.1, or a port of the system's choice with 0.
  explicit UploadServer(int port = 0) {
    UseSystemRoots();
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server.Put(".*", handler);
    server.Post(".*", handler);
    server.Get(".*", handler);
    // One request per connection: a stop then never waits for idle keep-alive connections of the client.
    server.set_keep_alive_max_count(1);
    if (port == 0) {
      this->port = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
      this->port = port;
    }
    thread = std::thread([this] { server.listen_after_bind(); });
    // This httplib has no wait_until_ready: poll, bounded.
    for (int n = 0; n < 5000 && !server.is_running(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UploadServer() {
    OpenGate();
    server.stop();
    thread.join();
  }
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  int Port() const { return port; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Status codes for the next requests, in arrival order; 200 after them.
  void Script(std::vector<int> statuses) {
    std::lock_guard lock(mu);
    script.assign(statuses.begin(), statuses.end());
  }
  // While closed, requests wait (bounded) before they are answered.
  void CloseGate() {
    std::lock_guard lock(mu);
    gateOpen = false;
  }
  void OpenGate() {
    {
      std::lock_guard lock(mu);
      gateOpen = true;
    }
    changed.notify_all();
  }

  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu);
    return uploads;
  }
  size_t Arrived() {
    std::lock_guard lock(mu);
    return arrived;
  }
  // Waits until at least n requests arrived (answered or held at the gate).
  bool WaitArrived(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, d, [&] { return arrived >= n; });
  }
  bool WaitAnswered(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, d, [&] { return uploads.size() >= n; });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return gateOpen; });
    int status = 200;
    if (!script.empty()) {
      status = script.front();
      script.pop_front();
    }
    uploads.push_back(Upload{req.method, req.path, req.body, req.headers, status});
    changed.notify_all();
    res.status = status;
    res.set_content("reply " + std::to_string(status), "text/plain");
  }

  httplib::Server server;
  int port = -1;
  std::thread thread;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<int> script;       // guarded by mu
  bool gateOpen = true;         // guarded by mu
  size_t arrived = 0;           // guarded by mu
  std::vector<Upload> uploads;  // guarded by mu
};

}  // namespace testsupport
