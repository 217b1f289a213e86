#pragma once
// PEM blocks (RFC 7468): a "-----BEGIN <label>-----" line, optional "Name: value" header lines (RFC 1421)
// ended by an empty line, a base64 body and the matching "-----END <label>-----" line; any other text
// may stand between and around the blocks.
#include <optional>
#include <string>
#include <string_view>

namespace common::ssl {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string bytes;  // the decoded body
};

// The first block of `data` that decodes; a block whose body is not valid base64, or that has no
// matching END line, is passed over like any other text.
std::optional<PemBlock> FirstPemBlock(std::string_view data);

}  // namespace common::ssl
