// Worker::process and what it runs: the step's client, the exchange with its retries, and recover().
#include "ostrel/worker/worker.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cmath>

#include "common/log/log.h"
#include "common/queue/clone_request.h"
#include "common/ssl/handles.h"
#include "common/utils/url.h"
#include "common/utils/utils.h"
#include "ostrel/worker/work_item.h"

namespace ostrel {

namespace log = common::log;
using common::ssl::Request;
using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::OtherError;

namespace {

constexpr int kTLS10 = 0x0301, kTLS13 = 0x0304, kSSL30 = 0x0300;

// The part of a host[:port] text that names the server: brackets of an IPv6 literal are dropped so the
// name can serve as TLS server name.
std::string serverNameOf(const std::string& host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

bool isTimeout(const Error& err) {
  return (err.kind == ErrorKind::Network && err.timeout) || err.kind == ErrorKind::Timeout;
}

// One PEM block: type, headers (Proc-Type, DEK-Info ...) and the decoded bytes.
struct PemBlock {
  std::string name, header, data;
};

// Every PEM block of `text`, in order.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  common::ssl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input shows up as "no start line"
  return blocks;
}

std::string pemEncode(const PemBlock& b) {
  common::ssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), b.name.c_str(), b.header.c_str(), reinterpret_cast<const unsigned char*>(b.data.data()),
                static_cast<long>(b.data.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Never asks a terminal for a password: an encrypted key without a usable passphrase just fails.
int noPassword(char*, int, int, void*) { return -1; }

int passphraseCallback(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  if (pass->empty() || static_cast<int>(pass->size()) > size) return -1;
  std::copy(pass->begin(), pass->end(), buf);
  return static_cast<int>(pass->size());
}

// A certificate chain with its private key from PEM texts, checked to belong together.
common::utils::Result<common::ssl::CertKeyPair> x509KeyPair(const std::string& certText,
                                                           const std::string& keyText) {
  using R = common::utils::Result<common::ssl::CertKeyPair>;
  auto isKey = [](const std::string& n) { return n == "PRIVATE KEY" || n.ends_with(" PRIVATE KEY"); };
  std::vector<PemBlock> certs;
  bool sawKeyInCert = false;
  auto certInput = pemBlocks(certText);
  for (auto& b : certInput) {
    if (b.name == "CERTIFICATE") certs.push_back(b);
    else if (isKey(b.name)) sawKeyInCert = true;
  }
  if (certs.empty()) {
    if (certInput.empty()) return R{{}, OtherError("tls: failed to find any PEM data in certificate input")};
    if (sawKeyInCert) {
      return R{{}, OtherError("tls: failed to find certificate PEM data in certificate input, but did find a "
                              "private key; PEM inputs may have been switched")};
    }
    return R{{}, OtherError("tls: failed to find \"CERTIFICATE\" PEM block in certificate input")};
  }
  auto keyInput = pemBlocks(keyText);
  const PemBlock* keyBlock = nullptr;
  bool sawCertInKey = false;
  for (auto& b : keyInput) {
    if (isKey(b.name)) {
      keyBlock = &b;
      break;
    }
    if (b.name == "CERTIFICATE") sawCertInKey = true;
  }
  if (!keyBlock) {
    if (keyInput.empty()) return R{{}, OtherError("tls: failed to find any PEM data in key input")};
    if (sawCertInKey) return R{{}, OtherError("tls: found a certificate rather than a key in the PEM for the private key")};
    return R{{}, OtherError("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input")};
  }
  const auto* der = reinterpret_cast<const unsigned char*>(certs.front().data.data());
  common::ssl::X509Ptr leaf(d2i_X509(nullptr, &der, static_cast<long>(certs.front().data.size())));
  if (!leaf) {
    ERR_clear_error();
    return R{{}, OtherError("x509: malformed certificate")};
  }
  std::string keyPem = pemEncode(*keyBlock);
  common::ssl::BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  common::ssl::EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
  if (!pkey) {
    ERR_clear_error();
    return R{{}, OtherError("tls: failed to parse private key")};
  }
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return R{{}, OtherError("tls: private key does not match public key")};
  }
  common::ssl::CertKeyPair pair;
  for (auto& c : certs) pair.certPem += pemEncode({c.name, "", c.data});
  common::ssl::BioPtr out(BIO_new(BIO_s_mem()));
  // Written out unencrypted: the TLS stack gets the key ready to use.
  if (PEM_write_bio_PrivateKey(out.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return R{{}, OtherError("tls: failed to parse private key")};
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  pair.keyPem.assign(p, static_cast<size_t>(n));
  return R{std::move(pair), {}};
}

// The client certificate a work item brings: certificate text, optional key text (possibly under legacy
// PEM encryption), passphrase. The error text is what the result item reports.
common::utils::Result<common::ssl::CertKeyPair> itemCertificate(const std::string& certText,
                                                               const std::string& keyText,
                                                               const std::string& passphrase) {
  using R = common::utils::Result<common::ssl::CertKeyPair>;
  std::optional<std::string> decryptedKey;
  if (!keyText.empty()) {
    auto blocks = pemBlocks(keyText);
    if (blocks.empty()) return R{{}, OtherError("Error decoding ClientCertificate Key")};
    PemBlock& block = blocks.front();
    if (block.header.find("DEK-Info") != std::string::npos) {
      EVP_CIPHER_INFO cipher;
      std::string header = block.header;
      auto* data = reinterpret_cast<unsigned char*>(block.data.data());
      long len = static_cast<long>(block.data.size());
      if (PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) != 1 ||
          PEM_do_header(&cipher, data, &len, passphraseCallback, const_cast<std::string*>(&passphrase)) != 1) {
        ERR_clear_error();
        return R{{}, OtherError("Error decrypting ClientCertificate Key - password incorrect")};
      }
      block.data.resize(static_cast<size_t>(len));
      decryptedKey = pemEncode({block.name, "", block.data});
    }
  }
  const std::string& key = decryptedKey ? *decryptedKey : (!keyText.empty() ? keyText : certText);
  auto pair = x509KeyPair(certText, key);
  if (pair.err) log::Error("Error processing client certficate from item", pair.err);
  return pair;
}

}  // namespace

void Worker::buildClient(const Value& item) {
  if (auto v = StringStrict(item, "http_version_support")) {
    log::Debug("Got http_version_support: ", *v);
    HttpVersionSupport = *v;
  } else {
    HttpVersionSupport = "http/1.1";
    log::Debugf("No http_version_support attribute set on incoming request - defaulting to %s", HttpVersionSupport);
  }
  if (auto v = BoolStrict(item, "force_h2c")) {
    log::Debug("Got force_h2c: ", *v);
    ForceH2c = *v;
  } else {
    log::Debug("No force_h2c attribute set on incoming request");
  }
  TLSConfig = common::ssl::BuildTLSConfig(UseSystemCertPool);
  Client = common::ssl::BuildClientFromConfigWithHttpVersion(TLSConfig, StepTimeoutSeconds, false, IgnoreEnvProxy,
                                                             HttpVersionSupport);
  // Redirects are reported, never followed; each step opens its own connections.
  Client->followRedirects = false;
  if (!Client->h2c) Client->keepAlive = false;
}

SendResult Worker::sendRequest(const std::shared_ptr<common::utils::Context>& ctx, const Request& req) {
  SendResult out;
  out.start = common::utils::NowUnixNanos();
  auto res = Client->Do(req, common::ssl::DoOptions{MaxResponseBodyBytes});
  out.end = common::utils::NowUnixNanos();
  // The exchange has returned once the response head is in; reading the body belongs to the result.
  if (res.value.headAt != std::chrono::system_clock::time_point{}) {
    out.end = std::chrono::duration_cast<std::chrono::nanoseconds>(res.value.headAt.time_since_epoch()).count();
  }
  ctx->Values()->Set("ConnEnd", std::chrono::system_clock::time_point(std::chrono::nanoseconds(out.end)));
  out.requestTime = static_cast<double>(out.start) / 1e9;
  out.responseTime = static_cast<double>(out.end) / 1e9;
  out.err = std::move(res.err);
  // A refused redirect comes with its response; any other failure has none.
  if (!out.err || res.value.statusCode != 0) out.response = std::move(res.value);
  return out;
}

// A failure that names the request's method and URL is replaced by the failure it wraps.
Error unwrapURLError(Error err) {
  if (err.urlOp.empty()) return err;
  std::string prefix = err.urlOp + " \"" + err.url + "\": ";
  if (err.text.starts_with(prefix)) err.text.erase(0, prefix.size());
  err.urlOp.clear();
  err.url.clear();
  return err;
}

void Worker::process(const Value& item) {
  {
    std::lock_guard lock(mu);
    startTime = std::chrono::system_clock::now();
  }
  std::optional<std::string> fault;
  try {
    run(item);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  recover(fault);
}

void Worker::run(const Value& itemIn) {
  Value item = itemIn;  // the worker writes scratch entries into its own copy
  bool verifySSL = true;
  if (auto v = BoolStrict(item, "verifySSL")) {
    log::Debug("Got verifySSL: ", *v);
    verifySSL = *v;
  }
  if (const Value* q = Member(item, "queuedAt"); q && q->is_number()) {
    auto t0 = std::chrono::system_clock::time_point(
        std::chrono::seconds(static_cast<int64_t>(std::trunc(q->get<double>()))));
    log::Debug("queue_time: ", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now() - t0));
  }
  CookieMap cookies;
  if (const Value* request = ObjectOrAbsent(item, "request")) {
    if (const Value* list = Member(*request, "cookies")) {
      if (!list->is_array()) ThrowTypeFault("cookies", "array", *list);
      cookies = deserializeCookies(*list);
    }
  }
  buildClient(item);
  auto jar = createCookieJar(cookies);

  auto ctx = std::make_shared<common::utils::Context>();
  // Whatever ends the step, tools and exchanges still bound to it are stopped first.
  struct CancelOnExit {
    std::shared_ptr<common::utils::Context> ctx;
    ~CancelOnExit() { ctx->Cancel(); }
  } cancelOnExit{ctx};

  auto [created, createErr] = createRequest(item, jar.value.get(), ctx);
  if (!created) {
    log::Error("Unable to extract request from item: ", MaskedItem{item}, createErr);
    return;
  }
  Request& stepReq = *created;
  // Results show the URL as the test wrote it (fragment kept); the wire form stays with the exchange.
  const std::string reportURL = stepReq.displayURL.empty() ? stepReq.url : stepReq.displayURL;
  auto forReport = [&](Request r) {
    r.url = reportURL;
    return r;
  };
  if (createErr) {
    double t = common::utils::NowUnixSeconds();
    if (createErr.text == "MULTIPART_FILE_ERROR" || createErr.text == "BINARY_FILE_ERROR") {
      log::Warn("Error processing request due to file missing or cannot retrieve contents from S3 error");
      Request reported = forReport(stepReq);
      assembleMultipartItem(item, reported, std::nullopt, createErr, nullptr, "", t, t, ctx,
                            createErr.filenameErrorMap);
    } else {
      log::Warn("Error processing request from item", MaskedItem{item}, createErr);
      Request reported = forReport(stepReq);
      assembleItem(item, reported, std::nullopt, createErr, nullptr, "", t, t, ctx);
    }
    return;
  }

  const Value& stepNumber = item.contains("step") ? item["step"] : Value();
  log::Debugf("Starting step %.f for test '%s'", stepNumber.is_number() ? stepNumber.get<double>() : 0.0,
              ItemText(item, "id"));
  auto cloneBound = [&](bool close) {
    auto copy = common::queue::CloneRequest(&stepReq);
    Request r = copy ? std::move(*copy) : stepReq;
    r.ctx = ctx;
    r.close = close;
    return r;
  };
  Request toSend = cloneBound(false);

  TLSConfig->minVersion = kTLS10;
  TLSConfig->maxVersion = kTLS13;
  TLSConfig->renegotiateOnce = true;
  std::string tlsVersionName = common::ssl::GetTLSVersionName(TLSConfig->maxVersion);
  TLSConfig->serverName = serverNameOf(stepReq.host);
  TLSConfig->insecureSkipVerify = !verifySSL;

  // Client certificate: the item's own, else the agent's pair in remote mode.
  std::string certText = StringStrict(item, "clientCertificate").value_or("");
  if (certText.empty()) {
    if (LocalClientCertKeyPair && !TeamId.empty()) {
      log::Debug("Using local client certificate and key pair for two-way HTTP authentication");
      TLSConfig->clientCertPem = LocalClientCertKeyPair->certPem;
      TLSConfig->clientKeyPem = LocalClientCertKeyPair->keyPem;
    }
  } else {
    log::Debug("Using client certificate and key pair from environment for two-way HTTP authentication");
    std::string keyText = StringStrict(item, "clientCertificateKey").value_or("");
    std::string passphrase = StringStrict(item, "passphrase").value_or("");
    auto pair = itemCertificate(certText, keyText, passphrase);
    if (pair.err) {
      double t = common::utils::NowUnixSeconds();
      Request reported = forReport(stepReq);
      assembleItem(item, reported, std::nullopt, pair.err, nullptr, "", t, t, ctx);
      return;
    }
    TLSConfig->clientCertPem = std::move(pair.value.certPem);
    TLSConfig->clientKeyPem = std::move(pair.value.keyPem);
  }

  if (!Client->h2c) common::ssl::BuildDialFuncWithContext(*Client, StepTimeoutSeconds);

  SendResult sent = sendRequest(ctx, toSend);

  // One retry when the connection could not even be set up in time: the header block never left.
  if (!sent.response && isTimeout(sent.err) && !ctx->Values()->Has("WroteHeaders")) {
    log::Error("Retrying request ", sent.err);
    Request again = cloneBound(false);
    // The retry's own lookup replaces the DNS times; a retry that needs none (its address was validated
    // and pinned, or is a literal) is still served by the lookup that the times already describe.
    auto lookupStart = ctx->Values()->Time("DNSStartTs");
    auto lookupDone = ctx->Values()->Time("DNSDoneTs");
    ctx->Values()->Clear("DNSStartTs");
    ctx->Values()->Clear("DNSDoneTs");
    sent = sendRequest(ctx, again);
    if (!ctx->Values()->Has("DNSStartTs") && !ctx->Values()->Has("DNSDoneTs")) {
      if (lookupStart) ctx->Values()->Set("DNSStartTs", *lookupStart);
      if (lookupDone) ctx->Values()->Set("DNSDoneTs", *lookupDone);
    }
    if (sent.err && !sent.response) {
      if (isTimeout(sent.err)) log::Error("Retry failed; got another i/o error");
      else log::Error("After retry, got error ", sent.err);
    } else {
      log::Error("Retry was successful!");
    }
  }
  sent.err = unwrapURLError(std::move(sent.err));

  // Older servers may refuse a newer handshake: step the highest offered version down.
  auto parsed = common::utils::ParseURL(stepReq.url);
  if (!sent.response && !parsed.err && parsed.value.Scheme == "https") {
    while (TLSConfig->maxVersion > kSSL30 && common::ssl::CheckShouldRetryTLS(sent.err)) {
      Request attempt = cloneBound(true);
      tlsVersionName = common::ssl::GetTLSVersionName(TLSConfig->maxVersion);
      log::Noticef("Trying out protocol %s", tlsVersionName);
      sent = sendRequest(ctx, attempt);
      if (sent.response) break;
      sent.err = unwrapURLError(std::move(sent.err));
      TLSConfig->maxVersion -= 1;
    }
  }

  Request reported = forReport(stepReq);
  if (sent.response) {
    reported = sent.response->request;
    reported.host = stepReq.host;
    reported.body = stepReq.body;
    reported.url = reportURL;
    if (reported.method.empty()) reported.method = stepReq.method;
  }
  assembleItem(item, reported, std::move(sent.response), sent.err, &cookies, tlsVersionName, sent.requestTime,
               sent.responseTime, ctx);
}

void Worker::recover(const std::optional<std::string>& fault) {
  if (fault) log::Error("Recovered from error in worker: ", *fault);
  std::chrono::system_clock::time_point started;
  {
    std::lock_guard lock(mu);
    FinishedTime = std::chrono::system_clock::now();
    started = startTime;
  }
  Finished = true;
  FinishedSignal->Send("done");
  log::Infof("Finished worker %s after %s", Id,
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - started));
}

}  // namespace ostrel
