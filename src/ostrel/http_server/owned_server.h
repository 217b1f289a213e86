#pragma once
// An HTTP server the agent owns together with the thread that serves it: bound first, so an address that
// cannot be served is known before anything is served; served on a thread of its own; stopped and joined
// by Stop or the destructor, so no serving thread outlives its owner.
//
//   OwnedServer s;                      // handlers and connection settings on s.Http()
//   auto [port, err] = s.Bind(host, port);
//   s.Serve("metrics-server", ended);   // `ended` runs when serving ends without a Stop
//   s.Stop();                           // or the destructor
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/utils/error.h"

namespace httplib {
class Server;
}

namespace ostrel {

class OwnedServer {
 public:
  OwnedServer();
  ~OwnedServer();
  OwnedServer(const OwnedServer&) = delete;
  OwnedServer& operator=(const OwnedServer&) = delete;

  // The server, for its handlers and connection settings; set them before Serve.
  httplib::Server& Http() { return *server; }
  // Binds host:port. "" is every interface: both address families where the host has IPv6 ("::" takes
  // IPv4 too), else IPv4 alone. Port 0 takes a port of the system's choice. Returns the port bound, or the
  // listen failure with its reason.
  common::utils::Result<int> Bind(const std::string& host, int port);
  // The port bound; 0 before Bind.
  int Port() const { return port; }
  // Serves on a thread named `threadName` and returns once that thread serves. When serving ends without
  // a Stop, `ended` runs on that thread with whether the server reported a clean end. Once only.
  void Serve(std::string threadName, std::function<void(bool clean)> ended);
  // Serve has started the serving thread and no Stop has joined it yet.
  bool Serving() const { return thread.joinable(); }
  // Stops taking connections, lets running requests finish and joins the serving thread. An idle
  // keep-alive connection holds the stop for up to the server's keep-alive time. Idempotent.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::atomic<bool> stopping{false};  // a Stop began: the end of serving is expected
  std::jthread thread;
};

// Why listening on host:port ("" for every interface) fails, in the usual "listen tcp <addr>: bind:
// <reason>" form; the HTTP server only reports that it failed. Tries the listen itself.
std::string ListenErrorText(const std::string& host, int port);

}  // namespace ostrel
