// Worker::process and what it runs: the step's client, the exchange with its retries, and recover().
#include "ostrel/worker/worker.h"

#include <cmath>

#include "common/log/log.h"
#include "common/queue/clone_request.h"
#include "common/ssl/pem.h"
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

// The client certificate a work item brings: certificate text, optional key text (possibly under legacy
// PEM encryption), passphrase. The error text is what the result item reports.
common::utils::Result<common::ssl::CertKeyPair> itemCertificate(const std::string& certText,
                                                               const std::string& keyText,
                                                               const std::string& passphrase) {
  using R = common::utils::Result<common::ssl::CertKeyPair>;
  std::optional<std::string> decryptedKey;
  if (!keyText.empty()) {
    auto blocks = common::ssl::PemBlocks(keyText);
    if (blocks.empty()) return R{{}, OtherError("Error decoding ClientCertificate Key")};
    const common::ssl::PemBlock& block = blocks.front();
    if (block.headers.find("DEK-Info") != std::string::npos) {
      auto [der, err] = common::ssl::DecryptLegacyBlock(block, passphrase);
      if (err) return R{{}, OtherError("Error decrypting ClientCertificate Key - password incorrect")};
      decryptedKey = common::ssl::EncodePem(block.type, der);
      common::ssl::WipeBytes(der);
    }
  }
  const std::string& key = decryptedKey ? *decryptedKey : (!keyText.empty() ? keyText : certText);
  auto pair = common::ssl::LoadKeyPair(certText, key);
  if (decryptedKey) common::ssl::WipeBytes(*decryptedKey);
  if (pair.err) log::Error("Error processing client certficate from item", pair.err);
  return pair;
}

// Whether the step checks the target's certificate ("verifySSL", true unless the item says false).
bool stepVerifiesTLS(const Value& item) {
  if (auto v = BoolStrict(item, "verifySSL")) {
    log::Debug("Got verifySSL: ", *v);
    return *v;
  }
  return true;
}

// How long the item waited in the service's queue, for the debug log.
void logQueueTime(const Value& item) {
  const Value* q = Member(item, "queuedAt");
  if (!q || !q->is_number()) return;
  auto t0 = std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<int64_t>(std::trunc(q->get<double>()))));
  log::Debug("queue_time: ",
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t0));
}

// The cookies earlier steps of the test left, as the item's request carries them.
CookieMap itemCookies(const Value& item) {
  const Value* request = ObjectOrAbsent(item, "request");
  const Value* list = request ? Member(*request, "cookies") : nullptr;
  if (!list) return {};
  if (!list->is_array()) ThrowTypeFault("cookies", "array", *list);
  return deserializeCookies(*list);
}

// A copy of the step's request bound to the step's context, for one exchange; `close` asks for a
// connection of its own that is not kept.
Request boundCopy(const Request& stepReq, const std::shared_ptr<common::utils::Context>& ctx, bool close) {
  auto copy = common::queue::CloneRequest(&stepReq);
  Request r = copy ? std::move(*copy) : stepReq;
  r.ctx = ctx;
  r.close = close;
  return r;
}

Request withURL(Request r, const std::string& url) {
  r.url = url;
  return r;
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

void Worker::process(Value item) {
  {
    std::lock_guard lock(mu);
    startTime = std::chrono::system_clock::now();
  }
  std::optional<std::string> fault;
  try {
    run(std::move(item));
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  recover(fault);
}

// The item is the worker's own: it writes its scratch entries into it.
void Worker::run(Value item) {
  const bool verifySSL = stepVerifiesTLS(item);
  logQueueTime(item);
  CookieMap cookies = itemCookies(item);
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
  const Request& stepReq = *created;
  // Results show the URL as the test wrote it (fragment kept); the wire form stays with the exchange.
  const std::string reportURL = stepReq.displayURL.empty() ? stepReq.url : stepReq.displayURL;
  if (createErr) {
    if (createErr.kind == ErrorKind::FileLibrary)
      log::Warn("Error processing request due to file missing or cannot retrieve contents from S3 error");
    else
      log::Warn("Error processing request from item", MaskedItem{item}, createErr);
    reportUnsent(item, withURL(stepReq, reportURL), createErr, ctx);
    return;
  }

  const Value& stepNumber = item.contains("step") ? item["step"] : Value();
  log::Debugf("Starting step %.f for test '%s'",
              log::Field("step", stepNumber.is_number() ? stepNumber.get<double>() : 0.0),
              log::Field("test_id", ItemText(item, "id")));
  Request first = boundCopy(stepReq, ctx, false);
  if (Error certErr = configureTLS(item, stepReq, verifySSL)) {
    reportUnsent(item, withURL(stepReq, reportURL), certErr, ctx);
    return;
  }
  std::string tlsVersionName = common::ssl::GetTLSVersionName(TLSConfig->maxVersion);
  if (!Client->h2c) common::ssl::BuildDialFuncWithContext(*Client, StepTimeoutSeconds);

  SendResult sent = sendWithConnectRetry(ctx, stepReq, std::move(first));
  stepDownTLS(ctx, stepReq, sent, tlsVersionName);

  Request reported = withURL(stepReq, reportURL);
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

void Worker::reportUnsent(Value& item, Request reported, const Error& err,
                          const std::shared_ptr<common::utils::Context>& ctx) {
  const double t = common::utils::NowUnixSeconds();
  if (err.kind == ErrorKind::FileLibrary) {
    assembleMultipartItem(item, reported, std::nullopt, err, nullptr, "", t, t, ctx, err.filenameErrorMap);
  } else {
    assembleItem(item, reported, std::nullopt, err, nullptr, "", t, t, ctx);
  }
}

Error Worker::configureTLS(const Value& item, const Request& stepReq, bool verifySSL) {
  TLSConfig->minVersion = kTLS10;
  TLSConfig->maxVersion = kTLS13;
  TLSConfig->renegotiateOnce = true;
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
    return {};
  }
  log::Debug("Using client certificate and key pair from environment for two-way HTTP authentication");
  std::string keyText = StringStrict(item, "clientCertificateKey").value_or("");
  std::string passphrase = StringStrict(item, "passphrase").value_or("");
  auto pair = itemCertificate(certText, keyText, passphrase);
  if (pair.err) return pair.err;
  TLSConfig->clientCertPem = std::move(pair.value.certPem);
  TLSConfig->clientKeyPem = std::move(pair.value.keyPem);
  return {};
}

SendResult Worker::sendWithConnectRetry(const std::shared_ptr<common::utils::Context>& ctx, const Request& stepReq,
                                        Request first) {
  SendResult sent = sendRequest(ctx, first);
  // One retry when the connection could not even be set up in time: the header block never left.
  if (!sent.response && isTimeout(sent.err) && !ctx->Values()->Has("WroteHeaders")) {
    log::Error("Retrying request ", log::Field("error", common::ssl::URLErrorText(sent.err)));
    // The retry's own lookup replaces the DNS times; a retry that needs none (its address was validated
    // and pinned, or is a literal) is still served by the lookup that the times already describe.
    auto lookupStart = ctx->Values()->Time("DNSStartTs");
    auto lookupDone = ctx->Values()->Time("DNSDoneTs");
    ctx->Values()->Clear("DNSStartTs");
    ctx->Values()->Clear("DNSDoneTs");
    sent = sendRequest(ctx, boundCopy(stepReq, ctx, false));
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
  sent.err = common::ssl::UnwrapURLError(std::move(sent.err));
  return sent;
}

void Worker::stepDownTLS(const std::shared_ptr<common::utils::Context>& ctx, const Request& stepReq,
                         SendResult& sent, std::string& tlsVersionName) {
  // Older servers may refuse a newer handshake: step the highest offered version down.
  auto parsed = common::utils::ParseURL(stepReq.url);
  if (sent.response || parsed.err || parsed.value.Scheme != "https") return;
  while (TLSConfig->maxVersion > kSSL30 && common::ssl::CheckShouldRetryTLS(sent.err)) {
    tlsVersionName = common::ssl::GetTLSVersionName(TLSConfig->maxVersion);
    log::Noticef("Trying out protocol %s", tlsVersionName);
    sent = sendRequest(ctx, boundCopy(stepReq, ctx, true));
    if (sent.response) break;
    sent.err = common::ssl::UnwrapURLError(std::move(sent.err));
    TLSConfig->maxVersion -= 1;
  }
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
