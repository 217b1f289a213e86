#pragma once
// TLS and HTTP peers for tests, all on loopback at free ports, all made at test time:
//
//   testsupport::TempDir dir;
//   auto certs = testsupport::MakeTestCerts(dir);        // CA, server (localhost/127.0.0.1), expired, client
//   testsupport::OpenSSLServer tls1(certs, {"-tls1"});   // openssl s_server -www on tls1.port
//   testsupport::NginxServer nginx(dir, certs);          // nginx.httpPort / nginx.httpsPort, "/" serves "hello\n"
//   testsupport::NghttpdServer h2(dir, certs, false);    // h2 over TLS (true: h2c with --no-tls)
//   testsupport::SocketServer raw([](int fd) { ... });   // your own bytes per accepted connection
//
// Every server is stopped (its own process killed by PID, or its threads joined) at scope end. A
// constructor that cannot start its peer throws std::runtime_error.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace testsupport {

struct CertFile {
  std::string certPem, keyPem;      // PEM text
  std::string certPath, keyPath;    // the same, written to the temp dir
};

struct TestCerts {
  CertFile ca;          // self-signed root
  CertFile server;      // signed by ca, for localhost and 127.0.0.1, valid now
  CertFile expired;     // signed by ca, for localhost and 127.0.0.1, expired yesterday
  CertFile selfSigned;  // self-signed, for localhost and 127.0.0.1
  CertFile client;      // client certificate signed by ca
};

// Generates the set into `dir` (RSA 2048; a few hundred milliseconds).
TestCerts MakeTestCerts(const TempDir& dir);

// Waits until a TCP connect to 127.0.0.1:port succeeds; false after `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// openssl s_server -www (answers every GET with a status page) with the server certificate of `certs`
// (or `cert` when given) and extra arguments such as "-tls1", "-tls1_1", "-Verify", "1".
class OpenSSLServer {
 public:
  OpenSSLServer(const TestCerts& certs, std::vector<std::string> extraArgs, const CertFile* cert = nullptr);
  int port = 0;
  std::unique_ptr<Process> proc;
};

// nginx with HTTP on httpPort and HTTPS (server certificate) on httpsPort, keep-alive off.
// "/" -> "hello\n"; "/delay" is not supported (use SocketServer for timing). `extraLocations` is pasted
// into both server blocks.
class NginxServer {
 public:
  NginxServer(const TempDir& dir, const TestCerts& certs, const std::string& extraLocations = "");
  ~NginxServer();
  int httpPort = 0, httpsPort = 0;
  std::unique_ptr<Process> proc;
  std::string prefix;
};

// nghttpd serving `dir`/htdocs (index.html = "hello h2\n") over TLS with h2, or h2c with --no-tls.
class NghttpdServer {
 public:
  NghttpdServer(const TempDir& dir, const TestCerts& certs, bool noTLS);
  int port = 0;
  std::unique_ptr<Process> proc;
};

// A plain TCP server on 127.0.0.1 running `handler(fd)` on its own thread for each accepted connection.
// The handler owns nothing: the server closes the fd when the handler returns (unless the handler set it
// to -1 through the reference). Stop() (and the destructor) closes the listener and joins every thread;
// handlers must end once `stopping` is true or their peer is gone.
class SocketServer {
 public:
  using Handler = std::function<void(int& fd, const std::atomic<bool>& stopping)>;
  explicit SocketServer(Handler handler);
  ~SocketServer();
  void Stop();
  int port = 0;
  std::atomic<int> accepted{0};

 private:
  LoopbackListener listener;
  Handler handler;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> workers;  // guarded by mu
};

// Helpers for SocketServer handlers.
// Reads until the end of an HTTP request head ("\r\n\r\n") or EOF; returns what was read.
std::string ReadRequestHead(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
void WriteAll(int fd, const std::string& data);
// Reads and discards until nothing arrived for `idle` (or EOF); returns what was read.
std::string DrainFor(int fd, std::chrono::milliseconds idle);
// Closes with an RST instead of a FIN.
void CloseWithReset(int& fd);
// Sleeps in small steps until `d` passed or `stopping`.
void SleepUnlessStopping(std::chrono::milliseconds d, const std::atomic<bool>& stopping);

}  // namespace testsupport
