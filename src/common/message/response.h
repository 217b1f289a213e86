#pragma once
// The `response` member of a result item: status, header fields, the body as text or base64 under a byte
// limit, the body's full size, and the response time.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ssl/http.h"
#include "common/utils/json.h"

namespace common::message {

// Content codings taken as the detected type without sniffing (exact, case-sensitive match).
inline constexpr std::array<std::string_view, 8> valid_content_encodings = {
    "compress", "gzip", "deflate", "exi", "identity", "pack200-gzip", "x-compress", "x-gzip"};
// Provided types whose bodies are written as text even when they sniff as binary.
inline constexpr std::array<std::string_view, 2> valid_content_types = {"application/json", "application/xml"};

// Builds the response object; null when resp is null. The body is moved out of resp (the function owns it
// from the call on). resp->body must hold the first min(bodySize, maxBytes) bytes at least: the transport
// keeps limit+1 bytes. responseTimestamp earlier than requestTimestamp means "now". Never fails.
utils::Value TransformLargeResponse(ssl::Response* resp, double requestTimestamp, double responseTimestamp,
                                    const std::string& tlsVersionName, int64_t maxBytes);

}  // namespace common::message
