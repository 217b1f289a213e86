#pragma once
// Standard base64: the RFC 4648 alphabet with "=" padding, the form the service reads in result bodies
// and work items, and HTTP Basic credentials use.
#include <optional>
#include <string>
#include <string_view>

namespace common::utils {

std::string Base64Encode(std::string_view data);

// Decodes `text`, skipping carriage returns and line feeds. Any other fault (a character outside the
// alphabet, padding anywhere but the last two places of the last quantum, a length that is not whole
// quanta) gives nothing. "" decodes to "".
std::optional<std::string> DecodeStdBase64(std::string_view text);

// Whether DecodeStdBase64 would decode `text`, without building the bytes.
bool IsStdBase64(std::string_view text);

}  // namespace common::utils
