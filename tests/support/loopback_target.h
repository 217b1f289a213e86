#pragma once
// A loopback HTTP target for end-to-end runs: /ok answers at once, /slow after `slowDelay`.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackTarget {
 public:
  explicit LoopbackTarget(std::chrono::milliseconds slowDelay = std::chrono::milliseconds(1500)) {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine\n", "text/plain"); });
    server.Get("/slow", [slowDelay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(slowDelay);
      res.set_content("slow\n", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~LoopbackTarget() {
    server.stop();
    thread.join();
  }
  LoopbackTarget(const LoopbackTarget&) = delete;
  LoopbackTarget& operator=(const LoopbackTarget&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int port = 0;

 private:
  httplib::Server server;
  std::thread thread;
};

}  // namespace testsupport
