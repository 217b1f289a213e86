// Worker::createRequest: the work item's `request` object becomes the request to send.
#include "common/ssl/http.h"
#include "ostrel/worker/create_request.h"

#include <algorithm>
#include <random>
#include <variant>

#if __has_include("build_revision.h")
#include "build_revision.h"
#endif
#include "common/hosts/hosts.h"
#include "common/log/log.h"
#include "common/utils/base64.h"
#include "common/utils/strings.h"
#include "common/utils/url.h"
#include "common/utils/utils.h"
#include "ostrel/file_store/file_body.h"
#include "ostrel/worker/work_item.h"
#include "ostrel/worker/worker.h"

#ifndef OSTREL_BUILD_REVISION
#define OSTREL_BUILD_REVISION ""
#endif
#ifndef OSTREL_VERSION_TEXT
#define OSTREL_VERSION_TEXT ""
#endif

namespace ostrel {

namespace log = common::log;
using common::ssl::Request;
using common::utils::Error;
using common::utils::OtherError;

std::string getStringValue(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  auto text = common::utils::EncodeJson(v);
  return text.err ? "" : text.value;
}

HeaderValueMap transferMapToValues(const Value& headers) {
  if (!headers.is_object()) ThrowTypeFault("headers", "object", headers);
  HeaderValueMap out;
  out.reserve(headers.size());
  for (const auto& [name, v] : headers.items()) {
    std::vector<std::string> values;
    if (v.is_string()) {
      values.push_back(v.get<std::string>());
    } else if (v.is_array()) {
      values.reserve(v.size());
      for (const auto& element : v) values.push_back(getStringValue(element));
    } else if (v.is_null()) {
      values.emplace_back();
    }
    out.emplace_back(name, std::move(values));
  }
  return out;
}

std::optional<std::string> findWeirdHostHeaders(HeaderValueMap& headers) {
  std::optional<std::string> host;
  std::erase_if(headers, [&](const auto& entry) {
    if (!common::utils::EqualFold(entry.first, "host")) return false;
    if (!entry.second.empty()) host = entry.second.front();
    return true;
  });
  return host;
}

std::vector<std::string>* ExactHeader(HeaderValueMap& headers, std::string_view name) {
  for (auto& [n, values] : headers) {
    if (n == name) return &values;
  }
  return nullptr;
}

void SetExactHeader(HeaderValueMap& headers, std::string_view name, std::vector<std::string> values) {
  if (auto* existing = ExactHeader(headers, name)) {
    *existing = std::move(values);
    return;
  }
  headers.emplace_back(std::string(name), std::move(values));
}

void DelExactHeader(HeaderValueMap& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& entry) { return entry.first == name; });
}

common::ssl::Headers FlattenHeaders(const HeaderValueMap& headers) {
  common::ssl::Headers out;
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) out.push_back({name, v});
  }
  return out;
}

const std::string& AgentVersion() {
  static const std::string v = OSTREL_VERSION_TEXT;
  return v;
}

const std::string& AgentInternalVersion() {
  static const std::string v = OSTREL_BUILD_REVISION;
  return v;
}

std::string AgentUserAgent(bool remoteMode, const std::string& version, const std::string& internalVersion) {
  const bool known = !version.empty() || !internalVersion.empty();
  if (remoteMode) return known ? "tessvale-remote-ostrel/" + version : "tessvale-remote-ostrel/1.0";
  return known ? "tessvale-ostrel/" + internalVersion : "tessvale-ostrel/2.0";
}

namespace {

std::string nowNanosText() { return std::to_string(common::utils::NowUnixNanos()); }

// The random source for the destination pick: one generator per thread, seeded once from the system.
size_t randomIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

Request emptyRequest() {
  Request r;
  r.method = "GET";
  return r;
}

using Out = common::utils::Result<std::optional<Request>>;

// What the item's request object must hold before anything is built from it.
struct CheckedRequest {
  Value* request = nullptr;
  std::string rawURL;
  common::utils::URL parsed;
  std::string bucket;
};

// The first checks, in order: the request object, its URL, headers, metadata and bucket. A failure
// comes with the request to report it on (an empty GET) or with none (no result item at all).
std::variant<CheckedRequest, Out> checkRequest(Value& item) {
  // The request object.
  Value* request = ObjectOrAbsent(item, "request");
  if (!request) {
    log::Error("Got nil request for item", MaskedItem{item});
    return Out{std::nullopt, OtherError("Request was nil")};
  }
  // An empty one is reported, with an empty GET.
  if (request->empty()) return Out{emptyRequest(), OtherError("Request was empty")};
  // The URL.
  std::string rawURL = StringOrAbsent(*request, "url").value_or("");
  if (rawURL.empty()) return Out{emptyRequest(), OtherError("No URL to construct request")};
  auto parsed = common::utils::ParseURL(rawURL);
  if (parsed.err) return Out{emptyRequest(), parsed.err};
  // Host names in DNS are limited to 255 bytes.
  if (parsed.value.Host.size() > 255) {
    return Out{emptyRequest(),
               OtherError("Invalid URL, DNS restrictions limit URL hostnames to 255 characters or less")};
  }
  // The header object.
  if (!Present(*request, "headers")) return Out{emptyRequest(), OtherError("No header key in request")};
  if (!(*request)["headers"].is_object()) ThrowTypeFault("headers", "object", (*request)["headers"]);
  // The metadata: without it there is no result item.
  const Value* meta = Member(*request, "meta");
  if (!meta || !meta->is_object()) {
    log::Error("Unable to process request. No metadata: ", MaskedItem{item});
    return Out{std::nullopt, OtherError("Request missing metadata")};
  }
  // The bucket the result belongs to.
  auto bucket = StringOrAbsent(*meta, "bucket_id");
  if (!bucket) {
    log::Error("Unable to process request. Nil bucket_id in item: ", MaskedItem{item});
    return Out{std::nullopt, OtherError("Request missing bucket information")};
  }
  return CheckedRequest{request, std::move(rawURL), std::move(parsed.value), std::move(*bucket)};
}

// The body, by the first rule that matches: multipart form, binary file, text (base64 with a content
// type), none. A built body's content type goes into the request's headers.
struct StepBody {
  std::shared_ptr<const std::string> body;
  FileErrorMap fileErrors, binaryFileErrors;
};

// The method, checked as a header-field token; empty means GET.
common::utils::Result<std::string> stepMethod(const Value& request) {
  auto method = StringOrAbsent(request, "method");
  if (!method) return {"", OtherError("Request missing HTTP method")};
  if (method->empty()) *method = "GET";
  if (!common::ssl::IsToken(*method)) {
    Error err = OtherError(log::Format("net/http: invalid method %q", *method));
    log::Error("Worker unable to create request", err);
    return {"", err};
  }
  return {std::move(*method), {}};
}

// The request line's parts: URL as sent and as reported, and the host (an empty port dropped, as the
// request line and Host header want).
Request newRequest(std::string method, std::shared_ptr<const std::string> body, const common::utils::URL& parsed,
                   const std::string& rawURL) {
  Request req;
  req.method = std::move(method);
  req.body = std::move(body);
  req.url = common::utils::ProcessURLForEscapedPath(parsed, rawURL);
  const auto kept = common::utils::ProcessURLForEscapedPathURL(parsed, rawURL);
  req.absoluteForm = kept.Opaque.starts_with("//");
  req.displayURL = kept.String();
  req.host = parsed.Host;
  if (req.host.ends_with(':')) req.host.pop_back();
  return req;
}

// The step's cookies: those of the test's own Cookie header go into the jar, and the jar's cookies for
// the URL become the one Cookie header.
void applyCookieJar(CookieJar& jar, HeaderValueMap& headers, const std::string& url) {
  log::Debug("Overwriting CookieJar");
  std::vector<HttpCookie> fromHeader;
  if (auto* lines = ExactHeader(headers, "Cookie")) {
    for (const auto& line : *lines) {
      auto parsedCookies = ParseCookieHeader(line);
      fromHeader.insert(fromHeader.end(), parsedCookies.begin(), parsedCookies.end());
    }
  }
  jar.SetCookies(url, fromHeader);
  DelExactHeader(headers, "Cookie");
  std::string cookieLine = jar.CookieHeader(url);
  if (!cookieLine.empty()) SetExactHeader(headers, "Cookie", {cookieLine});
}

// Internal addresses are allowed in remote mode, else as the item says.
bool internalAddressesAllowed(const Value& item, bool remoteMode) {
  if (remoteMode) return true;
  if (auto allowed = BoolStrict(item, "internalProxyAllowed")) {
    log::Debug("Got internalProxyAllowed: ", *allowed);
    return *allowed;
  }
  return false;
}

// The body, as the first matching rule builds it (see StepBody).
StepBody buildStepBody(Value& request, const Worker& w) {
  StepBody out;
  const bool remoteMode = !w.TeamId.empty();
  const Value* multipart = ArrayOrAbsent(request, "multipart_form");
  const Value* binary = multipart && !multipart->empty() ? nullptr : ArrayOrAbsent(request, "binary_body");
  if (multipart && !multipart->empty()) {
    auto built = constructMultipartBody(request, w.TeamId, w.Region, w.Host, remoteMode, w.FileCacheDir,
                                        w.FileCacheSize);
    if (!built.err) {
      request["headers"]["Content-Type"] = built.value.contentType;
      out.body = std::make_shared<const std::string>(std::move(built.value.body));
      out.fileErrors = std::move(built.value.fileErrors);
    }
  } else if (binary && binary->size() == 1) {
    auto built =
        constructBinaryBody(request, w.TeamId, w.Region, w.Host, remoteMode, w.FileCacheDir, w.FileCacheSize);
    if (!built.err) {
      request["headers"]["Content-Type"] = built.value.contentType;
      out.body = std::make_shared<const std::string>(std::move(built.value.body));
      out.binaryFileErrors = std::move(built.value.fileErrors);
    }
  } else if (auto text = StringOrAbsent(request, "body"); text && !text->empty()) {
    auto decoded = common::utils::DecodeStdBase64(*text);
    std::optional<std::string> contentType;
    if (decoded) contentType = StringOrAbsent(request, "content_type");
    if (decoded && contentType && !contentType->empty()) {
      log::Debug("Binary body (base64 encoded) added in request body");
      out.body = std::make_shared<const std::string>(std::move(*decoded));
      request["headers"]["Content-Type"] = *contentType;
    } else {
      out.body = std::make_shared<const std::string>(std::move(*text));
    }
  } else {
    log::Debug("No request body or form values");
  }
  return out;
}

// The destination check: the host's addresses are looked up with `resolve` and validated, the
// connection is pinned to the validated set, and the check's moments go into the item. destination_ip
// names the address tried first, with the URL's port when it has one. A failed check is the step's
// failure, reported with the request.
Error validateDestination(Value& item, const std::string& urlHost, bool internalAllowed, bool lookupDisabled,
                          const common::hosts::Resolver& resolve, const std::shared_ptr<common::utils::Context>& ctx,
                          Request& req) {
  if (lookupDisabled) {
    log::Debug("DNS lookup disabled");
    item["destination_ip"] = "DNS lookup disabled";
    item["whitelist_dns_check_start_ts"] = nowNanosText();
    item["whitelist_dns_check_done_ts"] = nowNanosText();
    return {};
  }
  Error hostErr;
  item["whitelist_dns_check_start_ts"] = nowNanosText();
  auto ips = common::hosts::CheckHostnameValidateIpsWithContext(urlHost, internalAllowed, true, ctx, resolve);
  if (ips.err) {
    item["destination_ip"] = "DNS lookup error";
    hostErr = ips.err;
  } else if (!ips.value.empty()) {
    // A random address goes first, so steps spread over a name's addresses; the others follow it in the
    // resolver's order (wrapping round) and are tried when it cannot be reached. A direct connection goes only to these
    // validated addresses, so a name that resolves differently a moment later cannot redirect the step.
    // (A proxy resolves the name itself.)
    std::rotate(ips.value.begin(), ips.value.begin() + static_cast<std::ptrdiff_t>(randomIndex(ips.value.size())),
                ips.value.end());
    req.pinnedAddresses.reserve(ips.value.size());
    for (const auto& ip : ips.value) req.pinnedAddresses.push_back(common::hosts::IPText(ip));
    item["destination_ip"] =
        common::utils::JoinHostPort(req.pinnedAddresses.front(), common::utils::SplitHostPort(urlHost).second);
  }
  item["whitelist_dns_check_done_ts"] = nowNanosText();
  return hostErr;
}

}  // namespace

common::utils::Result<std::optional<Request>> Worker::createRequest(
    Value& item, CookieJar* jar, const std::shared_ptr<common::utils::Context>& ctx) {
  const bool remoteMode = !TeamId.empty();
  auto checked = checkRequest(item);
  if (auto* failed = std::get_if<Out>(&checked)) return std::move(*failed);
  CheckedRequest& in = std::get<CheckedRequest>(checked);
  Value& request = *in.request;
  {
    std::lock_guard lock(mu);
    BucketKey = in.bucket;
  }
  log::Debugf("Setting bucket key for %s to %s", Id, in.bucket);

  StepBody body = buildStepBody(request, *this);
  auto [method, methodErr] = stepMethod(request);
  if (methodErr) return Out{std::nullopt, methodErr};
  Request req = newRequest(std::move(method), std::move(body.body), in.parsed, in.rawURL);
  const std::string urlHost = req.host;

  // Headers, with the test's spelling kept.
  HeaderValueMap headers = transferMapToValues(request["headers"]);
  if (jar) applyCookieJar(*jar, headers, req.url);
  const bool internalAllowed = internalAddressesAllowed(item, remoteMode);
  if (auto host = findWeirdHostHeaders(headers)) req.host = *host;
  Error hostErr = validateDestination(item, urlHost, internalAllowed, DisableDnsLookup, Resolve, ctx, req);
  if (auto* ua = ExactHeader(headers, "User-Agent"); !ua || ua->empty() || ua->front().empty()) {
    SetExactHeader(headers, "User-Agent", {AgentUserAgent(remoteMode, AgentVersion(), AgentInternalVersion())});
  }
  req.headers = FlattenHeaders(headers);

  if (!body.fileErrors.empty()) return Out{std::move(req), common::utils::MultipartError(std::move(body.fileErrors))};
  if (!body.binaryFileErrors.empty()) {
    return Out{std::move(req), common::utils::BinaryFileError(std::move(body.binaryFileErrors))};
  }
  if (in.parsed.Scheme == "http" && ForceH2c && Client) {
    log::Debug("http (cleartext) scheme detected!  Switching to h2c-compatible transport");
    common::ssl::BuildH2cTransport(*Client, StepTimeoutSeconds);
  }
  return Out{std::move(req), hostErr};
}

}  // namespace ostrel
