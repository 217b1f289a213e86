#pragma once
// Reads what the agent uploads: one gzip member, inflated.
#include <optional>
#include <string>

namespace testsupport {

// The inflated bytes; nothing when `data` is not exactly one complete, valid gzip member (truncated input,
// corrupt data and trailing bytes all count as not gzip).
std::optional<std::string> Gunzip(const std::string& data);

}  // namespace testsupport
