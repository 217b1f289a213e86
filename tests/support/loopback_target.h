#pragma once
// A loopback HTTP target for end-to-end runs: /ok answers at once, /slow after `slowDelay`. It listens on
// 127.0.0.1, or on the loopback address given ("::1").
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackTarget {
 public:
  explicit LoopbackTarget(std::chrono::milliseconds slowDelay = std::chrono::milliseconds(1500),
                          std::string address = "127.0.0.1")
      : host(address.find(':') != std::string::npos ? "[" + address + "]" : address) {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine\n", "text/plain"); });
    server.Get("/slow", [slowDelay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(slowDelay);
      res.set_content("slow\n", "text/plain");
    });
    port = server.bind_to_any_port(address);
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~LoopbackTarget() {
    server.stop();
    thread.join();
  }
  LoopbackTarget(const LoopbackTarget&) = delete;
  LoopbackTarget& operator=(const LoopbackTarget&) = delete;

  std::string Url(const std::string& path) const { return "http://" + host + ":" + std::to_string(port) + path; }
  const std::string host;  // as a URL writes it
  int port = 0;

 private:
  httplib::Server server;
  std::thread thread;
};

}  // namespace testsupport
