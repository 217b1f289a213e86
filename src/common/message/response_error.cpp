/*
 * Sorts a failed exchange into a message, code, details and short kind, and wraps them in the
 * failed-response object. The entry point that takes a request passes its URL to the general one,
 * which shortens it, has the failure classified and hands the row to the object builder.
 * Classification goes from the failure's kind to the wording of its text, then to two transport
 * kinds and a catch-all row; the first match wins, so the order of the tests is part of the
 * result. The kind travels beside the object, not inside it.
 */
#include "common/message/response_error.h"

#include "common/log/log.h"
#include "common/message/settings.h"
#include "common/utils/utils.h"

namespace common::message {

using utils::Error;
using utils::ErrorKind;
using utils::Value;

namespace {

// Counted in bytes before the dots are added: a URL of 300 bytes is shown as 255 bytes plus "...",
// 258 in all.
constexpr size_t kMaxUrlText = 255;

// Removes the first occurrence wherever it stands, not just at the start; text without the part
// comes back unchanged.
std::string withoutFirst(std::string_view text, std::string_view part) {
  std::string out(text);
  if (const size_t at = out.find(part); at != std::string::npos) out.erase(at, part.size());
  return out;
}

std::string requestText(const ssl::Request* req) {
  return req == nullptr ? "<nil>" : "&{Method:" + req->method + " URL:" + req->url + "}";
}

// The name of the failure's type as the log shows it.
std::string typeName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout: return "*utils.TimeoutError";
    case ErrorKind::Dns: return "*net.DNSError";
    case ErrorKind::CertUnknownAuthority: return "x509.UnknownAuthorityError";
    case ErrorKind::CertHostname: return "x509.HostnameError";
    case ErrorKind::CertInvalid: return "x509.CertificateInvalidError";
    case ErrorKind::Tls: return "*tls.Error";
    case ErrorKind::Network: return "*net.OpError";
    case ErrorKind::Protocol: return "*http.ProtocolError";
    case ErrorKind::ClientProtocol: return "*http.ClientError";
    case ErrorKind::Url: return "url.EscapeError";
    case ErrorKind::Host: return "*hosts.HostError";
    case ErrorKind::Eof:
    case ErrorKind::UnexpectedEof: return "*errors.errorString";
    case ErrorKind::Canceled: return "*context.canceledError";
    case ErrorKind::FileLibrary: return "*utils.FileError";
    default: return "*errors.errorString";
  }
}

// The cause a network operation failure wraps: its text after "op net [local->]remote: ".
std::string underlyingText(const Error& e) {
  // With addr "h:443", the text "dial tcp h:443: connection refused" gives "connection refused".
  // Searching for the whole address copes with a local address standing before it.
  if (!e.addr.empty()) {
    const std::string marker = e.addr + ": ";
    if (const size_t at = e.text.find(marker); at != std::string::npos) return e.text.substr(at + marker.size());
  }
  // Without a usable address the text is cut at its first ": ", but only if it opens with the
  // operation's name, so "read tcp: broken pipe" gives "broken pipe" while unrelated wording is
  // left whole.
  if (!e.op.empty() && e.text.starts_with(e.op + " ")) {
    if (const size_t at = e.text.find(": "); at != std::string::npos) return e.text.substr(at + 2);
  }
  return e.text;
}

// The resolver's own words: the failure text less its "lookup <name>: " lead.
std::string resolverText(const Error& e) {
  const std::string lead = "lookup " + e.dnsName + ": ";
  // For the name "a.test", "lookup a.test: no such host" gives "no such host"; a text with
  // anything between the name and the colon is kept whole.
  if (e.text.starts_with(lead)) return e.text.substr(lead.size());
  return e.text;
}

// The escape failure inside a URL parse failure (`parse "x": invalid URL escape "%zz"`).
std::string escapeText(const Error& e) {
  for (const std::string_view lead : {"invalid URL escape ", "invalid character "}) {
    // Searched from the end because the quoted URL comes earlier in the text and may contain the
    // same words.
    if (const size_t at = e.text.rfind(lead); at != std::string::npos) return e.text.substr(at);
  }
  return e.text;
}

// The exact source "ostrel" is pointed to the setting of the test; every other source, the empty
// one included, is pointed to the bucket settings.
std::string sslHint(std::string_view requestSource) {
  const std::string& base = WebBaseUrl();
  if (requestSource == "ostrel") {
    return "To turn off SSL verification for this test, change your test's Behaviors -> Validate SSL. Learn more: " +
           base + "/support/kb/ssl-error.";
  }
  return "To turn off SSL verification, change your bucket settings at: " + base + "/configure. Learn more: " + base +
         "/support/kb/ssl-error.";
}

ErrorRow row(std::string kind, int code, std::string message, Value details) {
  return ErrorRow{std::move(kind), code, std::move(message), std::move(details)};
}

}  // namespace

// The kind is tested before the text, so a Protocol failure whose text starts with "http: " gets
// code 50000 from the switch and not 50001 from the prefix test. Moving a test can therefore
// change the code that is reported.
ErrorRow classifyResponseError(const Error& err, std::string_view urlText, std::string_view fullUrl,
                               double requestTimestamp, double responseTimestamp, std::string_view requestSource,
                               const std::map<std::string, std::string>* filenameErrMap, const ssl::Request* req) {
  namespace log = common::log;
  const std::string url(urlText);
  const std::string& text = err.text;
  // A TLS alert from the peer is a failed network operation named "remote error" (no address), as the TLS
  // stack reports it; its cause is the alert's text.
  if (err.kind == ErrorKind::Tls && text.starts_with("remote error: ")) {
    // 14 is the length of "remote error: ". Returning here keeps the alert in a network row;
    // further down, the same kind would end in an ssl row.
    return row("network", 50000, "Error communicating with host: " + url, "Network error: " + text.substr(14));
  }
  switch (err.kind) {
    case ErrorKind::CertUnknownAuthority:
    case ErrorKind::CertHostname:
    case ErrorKind::CertInvalid:
      // The three certificate failures differ only in their text; the details carry advice on the
      // setting, not the cause.
      return row("ssl", 50001, "Error contacting host SSL: " + withoutFirst(text, "x509: "), sslHint(requestSource));
    case ErrorKind::Network:
      // Tested before `temporary`, so a failure with both flags set is reported as a timeout.
      if (err.timeout) {
        // A response time before the request time is replaced by the current time, which keeps the
        // elapsed seconds in the message from being negative in that case.
        if (requestTimestamp > responseTimestamp) responseTimestamp = utils::NowUnixSeconds();
        const double elapsed = responseTimestamp - requestTimestamp;
        return row("timeout", 50000,
                   log::Format("Timeout communicating with %s during %s operation after %0.0f seconds", url, err.op,
                               elapsed),
                   log::Format("Error trying to %s %s: %s", err.op, err.addr, underlyingText(err)));
      }
      if (err.temporary) {
        return row("error", 50000, "Unable to complete request to " + url,
                   "Temporary error connecting to " + url + ": " + underlyingText(err));
      }
      return row("network", 50000, "Error communicating with host: " + url, "Network error: " + underlyingText(err));
    case ErrorKind::Url:
      return row("url", 50000, "Error communicating with " + url, "Error parsing url: " + escapeText(err));
    case ErrorKind::Protocol:
      return row("protocol", 50000, "Error communicating with " + url, "Protocol error reading response: " + text);
    case ErrorKind::Dns:
      return row("dns", 50000, "Error communicating with " + url,
                 "DNS error resolving host " + err.dnsName + ": " + resolverText(err));
    case ErrorKind::Host:
      // The failure's text goes into the details whole, and the row shares the kind "url" with URL
      // parse failures.
      return row("url", 50000, "Error communicating with " + url, text);
    case ErrorKind::Eof:
    case ErrorKind::UnexpectedEof: {
      std::string message = "Connection error with remote server: EOF when reading response from " + std::string(fullUrl);
      // Logged before the next statement moves the message away.
      log::Warn(message);
      return row("error", 50000, std::move(message), "Error: " + text);
    }
    default:
      break;
  }
  // From here the wording decides for kinds the switch let through. The two HTTP prefixes lead to
  // different codes, "net/http: " to 50005 and "http: " to 50001, and each is stripped from the
  // details.
  if (text.starts_with("net/http: ")) {
    return row("protocol", 50005, "HTTP protocol error communicating with " + url, withoutFirst(text, "net/http: "));
  }
  if (text.starts_with("http: ")) {
    return row("protocol", 50001, "HTTP protocol error communicating with " + url, withoutFirst(text, "http: "));
  }
  if (text.starts_with("tls: ")) {
    return row("ssl", 50001, "SSL protocol error communicating with " + url, withoutFirst(text, "tls: "));
  }
  // Compared at the end of the text, so anything put in front of these words does not hide them.
  if (text.ends_with("response missing Location header")) {
    return row("error", 50005, "Location header not provided for " + url, "response missing Location header");
  }
  if (err.kind == ErrorKind::FileLibrary) {
    // Details are an array here, one "name : failure" string per file in the map's name order.
    // Without a map the array is empty, not null.
    Value details = Value::array();
    if (filenameErrMap != nullptr) {
      for (const auto& [name, failure] : *filenameErrMap) details.push_back(name + " : " + failure);
    }
    return row("error", 50009,
               "Error retrieving files from file library, please refer to Response tab below for more details.",
               std::move(details));
  }
  // The transport's own kinds for faults whose texts carry none of the prefixes above.
  if (err.kind == ErrorKind::Tls) {
    // Same message and code as the "tls: " row, but the text is kept whole because it has no
    // prefix to strip.
    return row("ssl", 50001, "SSL protocol error communicating with " + url, text);
  }
  if (err.kind == ErrorKind::ClientProtocol) {
    return row("protocol", 50001, "HTTP protocol error communicating with " + url, text);
  }
  std::string message = "Couldn't complete request to " + url;
  // The catch-all row is the one that logs the failure together with the request, as nothing above
  // recognised it. The message must be logged before it is moved into the row.
  log::Error(message, " ", err, " ", requestText(req));
  return row("error", 50005, std::move(message), text);
}

Value BuildResponseError(std::string_view message, std::string_view originalUrl, int code, const Value& extraDetails) {
  Value error = Value::object();
  error["message"] = message;
  // The code is written as a string: 50000 becomes "50000".
  error["error_code"] = std::to_string(code);
  if (!originalUrl.empty()) error["original_url"] = originalUrl;
  error["more_info"] = WebBaseUrl() + "/docs/errors";
  if (extraDetails.is_object()) {
    // Copied after the standard members, so an extra member named "message" or "error_code" would
    // replace the standard one. Anything but an object adds nothing.
    for (const auto& [k, v] : extraDetails.items()) error[k] = v;
  }
  Value out = Value::object();
  out["status"] = "failed";
  out["timestamp"] = utils::NowUnixSeconds();
  out["error"] = std::move(error);
  return out;
}

std::pair<Value, std::string> transformResponseError(const Error& responseError, std::string_view newUrl,
                                                     std::string_view originalUrl, std::string_view /*bucketKey*/,
                                                     double requestTimestamp, double responseTimestamp,
                                                     std::string_view requestSource,
                                                     const std::map<std::string, std::string>* filenameErrMap,
                                                     const ssl::Request* req) {
  std::string urlText(newUrl);
  if (urlText.size() > kMaxUrlText) urlText = urlText.substr(0, kMaxUrlText) + "...";
  // An empty error still produces a failed-response object: a general message with code 50000, no
  // details and the kind "error".
  if (!responseError) {
    return {BuildResponseError("Connection error with remote server", originalUrl, 50000, nullptr), "error"};
  }
  common::log::Debugf("Got a %s error", typeName(responseError.kind));
  // Without a request (file errors) the URL given is the one that was to be sent.
  const std::string_view fullUrl = req != nullptr ? std::string_view(req->url) : newUrl;
  ErrorRow r = classifyResponseError(responseError, urlText, fullUrl, requestTimestamp, responseTimestamp,
                                     requestSource, filenameErrMap, req);
  // The details are wrapped in an object because BuildResponseError copies members into the error;
  // a bare string or array would be ignored.
  Value extra = Value::object();
  extra["details"] = std::move(r.details);
  return {BuildResponseError(r.message, originalUrl, r.code, extra), r.kind};
}

std::pair<Value, std::string> TransformResponseErrorWithRequest(const ssl::Request* req, const Error& responseError,
                                                                std::string_view originalUrl,
                                                                std::string_view bucketKey, double requestTimestamp,
                                                                double responseTimestamp,
                                                                std::string_view requestSource) {
  // A null request gives an empty URL, so the messages name no address. With no file-error map
  // passed on, a file library failure has an empty details array.
  const std::string url = req != nullptr ? req->url : "";
  return transformResponseError(responseError, url, originalUrl, bucketKey, requestTimestamp, responseTimestamp,
                                requestSource, nullptr, req);
}

}  // namespace common::message
