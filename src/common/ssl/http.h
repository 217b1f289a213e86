#pragma once
// The agent's HTTP layer: request and response models and the client that sends them. Everything the
// agent sends goes through Client::Do; apart from the file store's signed object-storage downloads, nothing
// outside common/ssl touches libcurl.
//
// Contract shared by all packages; the transport may add members but keeps these meanings.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/context.h"
#include "common/utils/error.h"

namespace common::ssl {

struct HeaderField {
  std::string name;  // exactly as given (requests) or canonical (responses)
  std::string value;
};
using Headers = std::vector<HeaderField>;

// An HTTP token character (RFC 9110 tchar): what a method and a header field name consist of.
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);
// Refuses a method that is not a token, with the error kind ClientProtocol and the text every service
// and test client gives ("net/http: invalid method \"...\"").
utils::Error CheckMethod(const std::string& method);

// "content-type" -> "Content-Type" (the canonical MIME header form).
std::string CanonicalHeaderKey(std::string_view name);
// Values of every field whose name matches case-insensitively, in order.
std::vector<std::string> HeaderValues(const Headers& h, std::string_view name);
// The first value, or "".
std::string HeaderGet(const Headers& h, std::string_view name);
bool HeaderHas(const Headers& h, std::string_view name);
// Removes every field of that name, then appends one.
void HeaderSet(Headers& h, std::string_view name, std::string value);
void HeaderDel(Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  // Absolute URL as it goes on the wire: scheme://host[:port] followed by the path and query exactly as
  // the test wrote them (escapes kept, never re-escaped).
  std::string url;
  // The path was kept exactly as written because the parsed URL would not write it back that way: an
  // HTTP/1.x request line then carries the absolute form (scheme://host[:port]/path?query), as the
  // target would see it from the agent; HTTP/2's :path is the same text without scheme and host.
  bool absoluteForm = false;
  // The URL as results report it: the test's URL parsed and written back, fragment kept, nothing added
  // ("http://h:8080" stays without "/"). Empty: url.
  std::string displayURL;
  // Host override: the Host header and the TLS server name follow it; the connection goes to the
  // URL's host. Empty: the URL's host.
  std::string host;
  Headers headers;  // order, case and repeats kept
  // Known-length body (Content-Length, never chunked); null when the request has none. Shared, immutable:
  // clones share it.
  std::shared_ptr<const std::string> body;
  bool close = false;  // close the connection after this exchange
  // Cancellation and trace hooks of the step; null for service requests.
  std::shared_ptr<utils::Context> ctx;
  // When set, the connection may only go to these validated addresses (host validation's pinning), tried
  // in this order until one answers.
  std::vector<std::string> pinnedAddresses;
};

struct Response {
  int statusCode = 0;
  std::string status;      // "200 OK": code, blank, the reason text as the server sent it
  std::string proto = "HTTP/1.1";  // "HTTP/1.1", "HTTP/2.0"
  int protoMajor = 1, protoMinor = 1;
  Headers headers;         // canonical names, order kept, repeats as separate fields
  int64_t contentLength = -1;  // from the header, -1 when unknown
  // Body, read under the limit given to Do: at most that limit plus one byte is kept, the rest is
  // counted in bodySize and discarded.
  std::string body;
  int64_t bodySize = 0;    // every body byte read, kept or not
  bool bodyClosed = false; // the body was closed without being read (a redirect with Location)
  utils::Error bodyErr;    // a failure while reading the body after the head arrived
  int tlsVersion = 0;      // negotiated TLS protocol number (0x0303 ...), 0 without TLS
  // When the final response head had arrived (the exchange's answer; the body may still have been read
  // for a while after it).
  std::chrono::system_clock::time_point headAt{};
  std::string remoteAddr;  // "127.0.0.1:8443"
  Request request;         // the request as sent
};

struct DoOptions {
  int64_t maxBodyBytes = -1;  // -1: keep all
  // Stop reading once the body is past maxBodyBytes (the exchange then ends with bodyErr set, and
  // bodySize above the limit); otherwise the rest is read and discarded.
  bool stopAtLimit = false;
};

}  // namespace common::ssl
