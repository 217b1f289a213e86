#pragma once
// Authenticated JSON requests to the Tessvale service API. Start-up calls WithConfig once, before any
// other thread exists; afterwards any thread may send requests concurrently through the two shared
// clients.
//
// Replies use the service's envelope: useful content under `data`, failures under `error`. The HTTP
// status never decides success; the envelope does.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/ssl/client.h"
#include "common/utils/error.h"
#include "common/utils/json.h"

namespace common::api {

struct ApiConfig {
  std::string BearerToken;
  std::string Version;  // the User-Agent: "ostreld-agent v" and the version
  int IdleConnsPerHost = 0;
  std::chrono::seconds IdleConnTimeoutSeconds{30};
};

// A reply: the decoded JSON object (none for an empty, null or non-object body), the HTTP status (500
// when nothing came back) and the failure, if any.
struct ApiReply {
  std::optional<utils::Value> reply;
  int status = 0;
  utils::Error err;
  // The body came back but the agent refused it (not JSON, not an object, broken off, too large); it has
  // been logged, and err is the service's server error.
  bool refused = false;
  bool tooLarge = false;  // refused for its size
};

// Configures the package values and builds the two shared clients. Ends the process on an empty token,
// an empty version or a pool size below 1. REALM=local replaces the version by "development".
void WithConfig(const ApiConfig& config);

// The shared service clients (null before WithConfig).
std::shared_ptr<ssl::Client> API_SECURE_HTTP_CLIENT();
std::shared_ptr<ssl::Client> API_INSECURE_HTTP_CLIENT();

// The version sent as User-Agent after WithConfig ("development" under REALM=local).
std::string ConfiguredVersion();

// A request with the Authorization header, or the reason the URL or method is malformed.
utils::Result<ssl::Request> buildTessvaleApiRequest(const std::string& targetUrl, const std::string& method);

// Builds, sends and decodes one request; `body` empty means no body and no Content-Type.
ApiReply MakeTessvaleApiRequest(const std::string& targetUrl, const std::string& method, const std::string& body,
                                bool bypassSSL);

// Sends a built request and reads the reply envelope.
ApiReply sendTessvaleApiRequest(const ssl::Request& req, bool bypassSSL);

// Reads the decoded envelope from a response body (exposed for tests): none and no error for null, the
// end-of-input error "EOF" for an empty body, "Internal server error" for anything not a JSON object,
// the compact JSON of a non-null `error` member as the failure.
ApiReply decodeTessvaleApiReply(const std::string& body, int status);

// The account's `data` object from "<apiBase>/account"; none without error when `data` is missing or
// not an object.
utils::Result<std::optional<utils::Value>> GetTeamList(const std::string& apiBase, bool bypassSSL);

// The shortest text whose last 4 bytes a masked display shows: at least three quarters stay hidden.
inline constexpr size_t kMinTokenForTail = 16;
// "x" for every byte of a text shorter than kMinTokenForTail; otherwise "x" for every byte before the
// last 4, then those 4. An empty text stays empty.
std::string maskString(const std::string& text);

}  // namespace common::api
