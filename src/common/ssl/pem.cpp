#include "common/ssl/pem.h"

#include <array>
#include <cstdint>

namespace common::ssl {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space anywhere is ignored. Nothing when the text is not valid.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (!isSpace(c)) clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The body without its header lines: when the first line holds a colon, the headers run to the first
// empty line.
std::string_view withoutHeaders(std::string_view body) {
  const size_t firstLf = body.find('\n');
  if (body.substr(0, firstLf).find(':') == std::string_view::npos) return body;
  for (size_t pos = 0; pos < body.size();) {
    size_t lf = body.find('\n', pos);
    if (lf == std::string_view::npos) return {};
    std::string_view line = body.substr(pos, lf - pos);
    if (line.empty() || line == "\r") return body.substr(lf + 1);
    pos = lf + 1;
  }
  return {};
}

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view data) {
  for (size_t begin = data.find(kBegin); begin != std::string_view::npos; begin = data.find(kBegin, begin + 1)) {
    const size_t labelStart = begin + kBegin.size();
    const size_t labelEnd = data.find(kDashes, labelStart);
    if (labelEnd == std::string_view::npos) break;
    const std::string_view label = data.substr(labelStart, labelEnd - labelStart);
    if (label.find('\n') != std::string_view::npos) continue;
    const size_t lineEnd = data.find('\n', labelEnd);
    if (lineEnd == std::string_view::npos) break;
    const std::string end = std::string(kEnd) + std::string(label) + std::string(kDashes);
    const size_t endPos = data.find(end, lineEnd);
    if (endPos == std::string_view::npos) continue;
    auto bytes = decodeBase64(withoutHeaders(data.substr(lineEnd + 1, endPos - lineEnd - 1)));
    if (bytes) return PemBlock{std::string(label), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace common::ssl
