#pragma once
// The failed-response object sent when an exchange produced no response: the failure classified into the
// service's message, error code and details, plus a short kind the worker uses to pick diagnostics.
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/ssl/http.h"
#include "common/utils/error.h"
#include "common/utils/json.h"

namespace common::message {

// The one place where a failure becomes a row of the service's table: kind ("error", "ssl", "timeout",
// "network", "url", "dns", "protocol"), error code, message and details.
struct ErrorRow {
  std::string kind;
  int code = 0;
  std::string message;
  utils::Value details;  // string or array of strings; null for no details
};
// urlText is already shortened; fullUrl is the sent request's URL in full (row 9).
ErrorRow classifyResponseError(const utils::Error& err, std::string_view urlText, std::string_view fullUrl,
                               double requestTimestamp, double responseTimestamp, std::string_view requestSource,
                               const std::map<std::string, std::string>* filenameErrMap, const ssl::Request* req);

// Uses req's URL (empty without a request) and no file-error map. Returns (object, kind). Never fails.
std::pair<utils::Value, std::string> TransformResponseErrorWithRequest(const ssl::Request* req,
                                                                       const utils::Error& responseError,
                                                                       std::string_view originalUrl,
                                                                       std::string_view bucketKey,
                                                                       double requestTimestamp,
                                                                       double responseTimestamp,
                                                                       std::string_view requestSource);

// filenameErrMap and req may be null. Returns (object, kind). Never fails.
std::pair<utils::Value, std::string> transformResponseError(const utils::Error& responseError, std::string_view newUrl,
                                                            std::string_view originalUrl, std::string_view bucketKey,
                                                            double requestTimestamp, double responseTimestamp,
                                                            std::string_view requestSource,
                                                            const std::map<std::string, std::string>* filenameErrMap,
                                                            const ssl::Request* req);

// {status "failed", timestamp now, error {message, error_code, [original_url], more_info, ...extraDetails}}.
// extraDetails: an object whose members are copied into the error object, or null.
utils::Value BuildResponseError(std::string_view message, std::string_view originalUrl, int code,
                                const utils::Value& extraDetails);

}  // namespace common::message
