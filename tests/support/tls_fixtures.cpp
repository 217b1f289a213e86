#include "support/tls_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace {

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`; self-signed when issuer is null. Validity in seconds relative to now.
void makeCert(KeyCert& out, const char* cn, const KeyCert* issuer, bool isCA, long notBefore, long notAfter,
              const char* san) {
  out.key = EVP_RSA_gen(2048);
  out.cert = X509_new();
  X509_set_version(out.cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), static_cast<long>(time(nullptr) % 100000) * 100 + serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), notAfter);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
  addExt(out.cert, issuerCert, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCA) addExt(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(out.cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExt(out.cert, issuerCert, NID_authority_key_identifier, "keyid");
  if (san) addExt(out.cert, issuerCert, NID_subject_alt_name, san);
  X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

std::string pemOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, n);
  BIO_free(b);
  return s;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, n);
  BIO_free(b);
  return s;
}

CertFile save(const TempDir& dir, const std::string& name, const KeyCert& kc) {
  CertFile f;
  f.certPem = pemOf(kc.cert);
  f.keyPem = pemOf(kc.key);
  f.certPath = dir.Write(name + ".crt", f.certPem);
  f.keyPath = dir.Write(name + ".key", f.keyPem);
  return f;
}

}  // namespace

TestCerts MakeTestCerts(const TempDir& dir) {
  const long day = 86400;
  const char* san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  KeyCert ca, server, expired, self, client;
  makeCert(ca, "Ostrel Test CA", nullptr, true, -day, 30 * day, nullptr);
  makeCert(server, "localhost", &ca, false, -day, 30 * day, san);
  makeCert(expired, "localhost", &ca, false, -10 * day, -day, san);
  makeCert(self, "localhost", nullptr, false, -day, 30 * day, san);
  makeCert(client, "ostrel test client", &ca, false, -day, 30 * day, nullptr);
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
      int fd = listener.Accept().Release();
      if (fd < 0) return;  // stopped
      accepted++;
      std::lock_guard lock(mu);
      workers.emplace_back([this, fd]() mutable {
        handler(fd, stopping);
        if (fd >= 0) close(fd);
      });
    }
  });
}

void SocketServer::Stop() {
  if (stopping.exchange(true)) return;
  listener.Shutdown();
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(mu);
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
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string DrainFor(int fd, std::chrono::milliseconds idle) {
  std::string got;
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
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  fd = -1;
}

void SleepUnlessStopping(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(5), d));
  }
}

}  // namespace testsupport
