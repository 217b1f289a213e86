/*
 * Makes certificates and runs TLS and HTTP peers on loopback. The servers that are external
 * programs share one pattern: pick a free port, start the process, wait until the port takes a
 * connection, and otherwise try again with a new port, up to five times. SocketServer works inside
 * the test process instead, with one acceptor thread and one worker thread per connection, which
 * Stop joins. The socket functions at the end are building blocks for its handlers.
 */
#include "support/tls_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/cert_factory.h"

namespace testsupport {

namespace {

CertFile save(const TempDir& dir, const std::string& name, const KeyCert& kc) {
  CertFile f;
  f.certPem = CertPem(kc.cert.get());
  f.keyPem = KeyPem(kc.key.get());
  f.certPath = dir.Write(name + ".crt", f.certPem);
  f.keyPath = dir.Write(name + ".key", f.keyPem);
  return f;
}

}  // namespace

TestCerts MakeTestCerts(const TempDir& dir) {
  const long day = 86400;
  const std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  const KeyCert ca = MakeKeyCert({.cn = "Ostrel Test CA", .isCA = true});
  const KeyCert server = MakeKeyCert({.cn = "localhost", .issuer = &ca, .san = san});
  // Same name, issuer and addresses as server, but valid from ten days ago until one day ago, so a
  // client that trusts ca meets an expired certificate and not a wrong name or an unknown issuer.
  const KeyCert expired =
      MakeKeyCert({.cn = "localhost", .issuer = &ca, .notBefore = -10 * day, .notAfter = -day, .san = san});
  const KeyCert self = MakeKeyCert({.cn = "localhost", .san = san});
  const KeyCert client = MakeKeyCert({.cn = "ostrel test client", .issuer = &ca});
  TestCerts out;
  out.ca = save(dir, "ca", ca);
  out.server = save(dir, "server", server);
  out.expired = save(dir, "expired", expired);
  out.selfSigned = save(dir, "self", self);
  out.client = save(dir, "client", client);
  return out;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ConnectLoopback(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

OpenSSLServer::OpenSSLServer(const TestCerts& certs, std::vector<std::string> extraArgs, const CertFile* cert) {
  const CertFile& c = cert ? *cert : certs.server;
  // Another process can take the port between FreePort and the server's own bind. Each attempt
  // therefore picks a new port, after the failed process has been dropped.
  for (int attempt = 0; attempt < 5; attempt++) {
    port = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",   c.certPath,  "-key",    c.keyPath,
                                     "-CAfile", certs.ca.certPath, "-www", "-quiet"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    proc = std::make_unique<Process>(argv);
    if (WaitForPort(port, std::chrono::seconds(5))) return;
    proc.reset();
  }
  throw std::runtime_error("openssl s_server did not start");
}

NginxServer::NginxServer(const TempDir& dir, const TestCerts& certs, const std::string& extraLocations) {
  prefix = dir.File("nginx");
  std::filesystem::create_directories(prefix + "/logs");
  std::filesystem::create_directories(prefix + "/html");
  dir.Write("nginx/html/index.html", "hello\n");
  for (int attempt = 0; attempt < 5; attempt++) {
    httpPort = FreePort();
    httpsPort = FreePort();
    // With daemon and master_process off, nginx stays the one process started here, so ending it
    // ends the server. The temp paths sit under prefix so that nginx does not use its built-in
    // directories, which may not be writable.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + prefix +
                       "/logs/error.log;\npid " + prefix + "/nginx.pid;\nevents { worker_connections 256; }\n"
                       "http {\n  access_log off;\n  keepalive_timeout 0;\n"
                       "  client_body_temp_path " + prefix + "/tmp;\n  proxy_temp_path " + prefix + "/tmp;\n"
                       "  fastcgi_temp_path " + prefix + "/tmp;\n  uwsgi_temp_path " + prefix + "/tmp;\n"
                       "  scgi_temp_path " + prefix + "/tmp;\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort) + ";\n    root " + prefix +
                       "/html;\n" + extraLocations + "  }\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl;\n    root " + prefix +
                       "/html;\n    ssl_certificate " + certs.server.certPath + ";\n    ssl_certificate_key " +
                       certs.server.keyPath + ";\n" + extraLocations + "  }\n}\n";
    std::string confPath = dir.Write("nginx/nginx.conf", conf);
    proc = std::make_unique<Process>(std::vector<std::string>{"nginx", "-p", prefix, "-c", confPath});
    // Both listeners must answer; if either port was lost to another process, the whole server is
    // started again with two new ports.
    if (WaitForPort(httpPort, std::chrono::seconds(5)) && WaitForPort(httpsPort, std::chrono::seconds(5))) return;
    proc.reset();
  }
  throw std::runtime_error("nginx did not start");
}

NginxServer::~NginxServer() { proc.reset(); }

NghttpdServer::NghttpdServer(const TempDir& dir, const TestCerts& certs, bool noTLS) {
  std::string htdocs = dir.File("htdocs");
  std::filesystem::create_directories(htdocs);
  dir.Write("htdocs/index.html", "hello h2\n");
  for (int attempt = 0; attempt < 5; attempt++) {
    port = FreePort();
    std::vector<std::string> argv = {"nghttpd", "-a", "127.0.0.1", "-d", htdocs};
    // nghttpd takes the port, then the private key, then the certificate as positional arguments;
    // with --no-tls just the port is given.
    if (noTLS) {
      argv.push_back("--no-tls");
      argv.push_back(std::to_string(port));
    } else {
      argv.push_back(std::to_string(port));
      argv.push_back(certs.server.keyPath);
      argv.push_back(certs.server.certPath);
    }
    proc = std::make_unique<Process>(argv);
    if (WaitForPort(port, std::chrono::seconds(5))) return;
    proc.reset();
  }
  throw std::runtime_error("nghttpd did not start");
}

SocketServer::SocketServer(Handler h) : handler(std::move(h)) {
  port = listener.Port();
  acceptor = std::thread([this] {
    for (;;) {
      // Release hands over the bare descriptor, which the worker then has to close. A negative one
      // ends the loop.
      int fd = listener.Accept().Release();
      if (fd < 0) return;  // stopped
      accepted++;
      std::lock_guard lock(mu);
      // The worker has its own copy of fd, and the handler gets a reference to it. A handler that
      // closed the socket sets it to -1, which prevents a second close that could hit a descriptor
      // number already reused by another thread.
      workers.emplace_back([this, fd]() mutable {
        handler(fd, stopping);
        if (fd >= 0) close(fd);
      });
    }
  });
}

void SocketServer::Stop() {
  // Just the first call does the work, so the destructor can follow an explicit Stop. The flag is
  // also what tells running handlers to finish.
  if (stopping.exchange(true)) return;
  listener.Shutdown();
  // The acceptor must be gone before the workers are collected, or it could add a thread that
  // nobody joins.
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(mu);
    // Taking the threads out under the lock lets the joins below run without holding it.
    ws.swap(workers);
  }
  for (auto& t : ws) t.join();
}

SocketServer::~SocketServer() { Stop(); }

std::string ReadRequestHead(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 20 ms steps lets the loop check the deadline even when the peer sends nothing. A
    // time-out and a poll error both lead to another try.
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // A read can run past the blank line, so the result may also hold the start of the body.
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take just part of the data, hence the offset. MSG_NOSIGNAL turns a vanished peer
    // into an error return; without it, SIGPIPE could end the test process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string DrainFor(int fd, std::chrono::milliseconds idle) {
  std::string got;
  // The idle time starts anew after each read, so the round limit is what stops a peer that never
  // pauses: at most 1000 reads of 4096 bytes, or 4096000 bytes.
  for (int i = 0; i < 1000; i++) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void CloseWithReset(int& fd) {
  // Linger switched on with a time of zero makes close drop unsent data and send an RST.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  // Tells SocketServer, through the handler's reference, that the descriptor is already closed.
  fd = -1;
}

void SleepUnlessStopping(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  // Slices of at most 5 ms, the last one cut to what is left: a handler that answers "after 100 ms"
  // answers then, not up to a slice later.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + d;
  // The flag is checked before each slice, so a stop is noticed after about 5 ms. One clock
  // reading serves both the test and the subtraction, so the slice stays above zero: 7 ms left
  // gives 5, then about 2.
  for (auto now = Clock::now(); !stopping && now < deadline; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
  }
}

}  // namespace testsupport
