#pragma once
// Reads what the agent uploads (one gzip member, inflated), and writes batches as the agent would.
#include <optional>
#include <string>

namespace testsupport {

// The inflated bytes; nothing when `data` is not exactly one complete, valid gzip member (truncated input,
// corrupt data and trailing bytes all count as not gzip).
std::optional<std::string> Gunzip(const std::string& data);
// One gzip member holding `data`.
std::string Gzip(const std::string& data);

}  // namespace testsupport
