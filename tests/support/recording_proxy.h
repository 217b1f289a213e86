#pragma once
// A loopback HTTP proxy for tests that records what clients ask of it, exactly as the bytes arrived:
//
//   testsupport::RecordingProxy proxy;                     // forwards and tunnels
//   testsupport::RecordingProxy refusing("403 Forbidden"); // answers every CONNECT with that status
//   setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
//   ... proxy.Heads()[0] starts with "GET http://target.test:8080/y HTTP/1.1"
//
// The proxy resolves no names: whatever host a request names, it connects to 127.0.0.1 at the port the
// request names, so tests can use host names that exist nowhere. Absolute-form requests are forwarded in
// origin form; CONNECT opens a byte tunnel. Threads and sockets end with the object.
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "support/tls_fixtures.h"

namespace testsupport {

class RecordingProxy {
 public:
  // `refuseConnectStatus` empty: CONNECT tunnels are opened; otherwise each CONNECT is answered with
  // "HTTP/1.1 <status>" and a short body, and the connection is closed.
  explicit RecordingProxy(std::string refuseConnectStatus = "");

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server.port); }
  // Every request head received (request line and header lines, CRLF-separated), in order of arrival.
  std::vector<std::string> Heads();
  // The request lines of Heads().
  std::vector<std::string> RequestLines();
  // Waits up to 5 s for at least `n` request heads.
  bool WaitFor(size_t n);

 private:
  void handle(int& fd, const std::atomic<bool>& stopping);

  std::string refuseStatus;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heads;  // guarded by mu
  SocketServer server;             // last: its threads use the members above
};

// Sets proxy variables for one test; every proxy variable (both cases) is removed before and after.
struct ProxyEnv {
  explicit ProxyEnv(std::initializer_list<std::pair<const char*, std::string>> vars);
  ~ProxyEnv();
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;
  static void Clear();
};

// TLS peers that misbehave during the handshake, for the client's fallback and time-out rules. Both read
// the ClientHello first.
// Answers with a fatal alert record (handshake_failure unless told otherwise), then closes.
class TLSAlertPeer {
 public:
  explicit TLSAlertPeer(unsigned char alert = 40);
  int port() const { return server.port; }
  int accepted() const { return server.accepted.load(); }

 private:
  SocketServer server;
};
// Never answers: keeps the connection open and silent until the client gives up or the peer ends.
class TLSStallPeer {
 public:
  TLSStallPeer();
  int port() const { return server.port; }
  int accepted() const { return server.accepted.load(); }

 private:
  SocketServer server;
};

}  // namespace testsupport
