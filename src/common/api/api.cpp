#include "common/api/api.h"

#include <algorithm>
#include <cstdlib>

#include "common/log/log.h"
#include "common/utils/throttled_count.h"
#include "common/utils/url.h"
#include "common/utils/utils.h"

namespace common::api {

namespace {

// Package values: written by WithConfig during start-up, before any other thread exists; read-only
// afterwards.
struct PackageValues {
  std::string BearerToken;
  std::string Version;
  std::shared_ptr<ssl::Client> secureClient;
  std::shared_ptr<ssl::Client> insecureClient;
  // Replies refused for what they hold, counted for the warning a minute (thread-safe on its own).
  utils::ThrottledCount refusedReplies{std::chrono::minutes(1)};
};

PackageValues& values() {
  static PackageValues v;
  return v;
}

constexpr int64_t kClientTimeoutSeconds = 90;
constexpr const char* kInternalServerError = "Internal server error";
// The largest reply body read from the service. Work batches are a small fraction of this; a larger
// reply is refused whole and its reading stopped, so that no reply can exhaust the agent's memory.
constexpr int64_t kMaxReplyBytes = int64_t{256} << 20;

// JSON whitespace (RFC 8259): the reader skips it before the first value.
bool onlyWhitespace(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The failure of a reply the agent refused: the one the service's own server errors give.
ApiReply refused(int status) { return {std::nullopt, status, utils::OtherError(kInternalServerError), true}; }

// A reply the agent cannot read (not JSON, not an object, broken off). It is logged at DEBUG with its
// size and the reason, so that an operator can see what the service (or a proxy on the way) sent, and
// at WARN at most once a minute with the count: a proxy that answers every poll with its error page
// must not flood the log.
ApiReply refuse(int64_t size, const std::string& reason, int status) {
  log::Debugf("Refused a reply of %d bytes from the Tessvale server: %s", size, reason);
  if (auto count = values().refusedReplies.Note()) {
    log::Warnf("Refused a reply of %d bytes from the Tessvale server: %s (%d refused since the last such warning)",
               size, reason, *count);
  }
  return refused(status);
}

// A reply larger than the agent reads. Its work items are lost (the service has handed them out), so it
// is logged at ERROR every time, with as many items as its first kCountedBytes hold: counting reads each
// text of the part whole, so the part is bounded to keep the refusal's memory small.
ApiReply refuseTooLarge(int64_t size, std::string_view readPart, int status) {
  constexpr size_t kCountedBytes = size_t{16} << 20;
  const std::string reason = "larger than " + std::to_string(kMaxReplyBytes >> 20) + " MiB";
  if (auto items = utils::CountJsonElements(readPart.substr(0, kCountedBytes), {"data", "items"})) {
    log::Errorf("Refused a reply of %d bytes from the Tessvale server: %s; at least %d work items in it will not run",
                size, reason, *items);
  } else {
    log::Errorf("Refused a reply of %d bytes from the Tessvale server: %s", size, reason);
  }
  return {std::nullopt, status, utils::OtherError(kInternalServerError), true, true};
}

// The envelope of a reply body; `bodyErr` is a failure that broke the body off, reported instead of the
// syntax error a truncated body gives.
ApiReply decode(const std::string& body, int status, const utils::Error& bodyErr) {
  const auto size = static_cast<int64_t>(body.size());
  if (onlyWhitespace(body)) {
    if (bodyErr) return refuse(size, bodyErr.text, status);
    return {std::nullopt, status, utils::MakeError(utils::ErrorKind::Eof, "EOF")};
  }
  if (size > kMaxReplyBytes) return refuseTooLarge(size, body, status);

  // One value is read; whatever follows it is left unread, as a streaming reader would.
  auto [parsed, err] = utils::ParseFirstJsonValue(body);
  if (err) return refuse(size, bodyErr ? bodyErr.text : err.text, status);
  if (parsed.is_null()) return {std::nullopt, status, {}};
  if (!parsed.is_object()) return refuse(size, "expected a JSON object, got " + utils::JsonKindText(parsed), status);

  auto it = parsed.find("error");
  if (it != parsed.end() && !it->is_null()) {
    auto [text, encErr] = utils::EncodeJson(*it);
    if (encErr) text = encErr.text;
    return {std::move(parsed), status, utils::OtherError(text)};
  }
  return {std::move(parsed), status, {}};
}

}  // namespace

std::string maskString(const std::string& text) {
  // The last four bytes let an operator tell two tokens apart; on a short token they would be most of the
  // secret, so a token below kMinTokenForTail bytes shows none of it.
  constexpr size_t kTail = 4;
  if (text.size() < kMinTokenForTail) return std::string(text.size(), 'x');
  return std::string(text.size() - kTail, 'x') + text.substr(text.size() - kTail);
}

void WithConfig(const ApiConfig& config) {
  log::Debug("Configuring API client from configuration");
  log::Debugf("API Bearer Token - %s", maskString(config.BearerToken));
  log::Debugf("API Client Version - %s", config.Version);
  log::Debugf("API Client Idle Connection Pool Size (per host) - %d", config.IdleConnsPerHost);
  log::Debugf("API Client Idle Connection Pool Timeout - %s", config.IdleConnTimeoutSeconds);

  std::string version = config.Version;
  const char* realm = std::getenv("REALM");
  if (realm != nullptr && std::string_view(realm) == "local") version = "development";

  auto& v = values();
  v.refusedReplies.Reset();
  v.BearerToken = config.BearerToken;
  v.Version = version;

  if (v.BearerToken.empty()) log::Fatal("No auth token assigned");
  if (v.Version.empty()) log::Fatal("No version number assigned");
  if (config.IdleConnsPerHost < 1) log::Fatal("Idle connection pool size for API client much be greater than 0");

  v.insecureClient = ssl::BuildInsecureClientWithPool(kClientTimeoutSeconds, true, false, config.IdleConnsPerHost,
                                                      config.IdleConnTimeoutSeconds);
  v.secureClient = ssl::BuildTLSClientWithPool(kClientTimeoutSeconds, true, false, config.IdleConnsPerHost,
                                               config.IdleConnTimeoutSeconds);
}

std::shared_ptr<ssl::Client> API_SECURE_HTTP_CLIENT() { return values().secureClient; }
std::shared_ptr<ssl::Client> API_INSECURE_HTTP_CLIENT() { return values().insecureClient; }
std::string ConfiguredVersion() { return values().Version; }

utils::Result<ssl::Request> buildTessvaleApiRequest(const std::string& targetUrl, const std::string& method) {
  ssl::Request req;
  if (method.empty()) {
    // An empty method means GET, as the service's other clients treat it.
    req.method = "GET";
  } else {
    if (utils::Error err = ssl::CheckMethod(method)) return {{}, err};
    req.method = method;
  }
  // Only a URL that does not parse is refused here; scheme and host problems come back from the send.
  if (auto parsed = utils::ParseURL(targetUrl); parsed.err) return {{}, parsed.err};
  req.url = targetUrl;
  req.headers.push_back({"Authorization", "bearer " + values().BearerToken});
  return {std::move(req), {}};
}

ApiReply MakeTessvaleApiRequest(const std::string& targetUrl, const std::string& method, const std::string& body,
                                bool bypassSSL) {
  auto [req, err] = buildTessvaleApiRequest(targetUrl, method);
  if (err) return {std::nullopt, 0, err};
  if (!body.empty()) {
    req.body = std::make_shared<const std::string>(body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (!values().Version.empty()) req.headers.push_back({"User-Agent", values().Version});
  return sendTessvaleApiRequest(req, bypassSSL);
}

ApiReply decodeTessvaleApiReply(const std::string& body, int status) { return decode(body, status, {}); }

ApiReply sendTessvaleApiRequest(const ssl::Request& req, bool bypassSSL) {
  const auto start = std::chrono::steady_clock::now();
  auto client = bypassSSL ? API_INSECURE_HTTP_CLIENT() : API_SECURE_HTTP_CLIENT();
  if (!client) {
    auto err = utils::OtherError("API client not configured");
    log::Errorf("Unable to retrieve Response from Tessvale server after %s %s", std::chrono::steady_clock::now() - start,
                err);
    return {std::nullopt, 500, err};
  }
  ssl::DoOptions opts;
  opts.maxBodyBytes = kMaxReplyBytes;
  opts.stopAtLimit = true;
  auto [resp, err] = client->Do(req, opts);
  if (err) {
    // The failure names the method and the URL, as every transport failure of the agent does.
    err.text = ssl::URLErrorText(err);
    err.urlOp.clear();
    err.url.clear();
    log::Errorf("Unable to retrieve Response from Tessvale server after %s %s", std::chrono::steady_clock::now() - start,
                err);
    return {std::nullopt, 500, err};
  }
  if (resp.bodySize > kMaxReplyBytes) {
    // Reading stopped past the limit: the announced length tells the size, when there is one.
    return refuseTooLarge(std::max(resp.contentLength, resp.bodySize), resp.body, resp.statusCode);
  }
  return decode(resp.body, resp.statusCode, resp.bodyErr);
}

utils::Result<std::optional<utils::Value>> GetTeamList(const std::string& apiBase, bool bypassSSL) {
  auto r = MakeTessvaleApiRequest(apiBase + "/account", "GET", "", bypassSSL);
  if (r.err) return {std::nullopt, r.err};
  if (!r.reply) return {std::nullopt, {}};
  auto it = r.reply->find("data");
  if (it == r.reply->end() || !it->is_object()) return {std::nullopt, {}};
  return {*it, {}};
}

}  // namespace common::api
