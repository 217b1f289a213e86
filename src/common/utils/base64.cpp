#include "common/utils/base64.h"

#include <cstdint>

namespace common::utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits a character of the alphabet stands for; -1 for any other character.
int sextet(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool skipped(char c) { return c == '\r' || c == '\n'; }

// Walks `text` quantum by quantum, handing each whole quantum (its four values, padding as 0, and how
// many padding characters it ends with) to `quantum`. False on any fault.
template <typename Quantum>
bool walk(std::string_view text, Quantum&& quantum) {
  int v[4] = {0, 0, 0, 0};
  int k = 0, pad = 0;
  bool ended = false;  // a quantum with padding was seen: it must be the last
  for (const char c : text) {
    if (skipped(c)) continue;
    if (ended) return false;
    if (c == '=') {
      if (k < 2) return false;  // padding only in the last two places of a quantum
      ++pad;
      v[k++] = 0;
    } else {
      if (pad > 0) return false;
      v[k] = sextet(c);
      if (v[k++] < 0) return false;
    }
    if (k == 4) {
      quantum(v, pad);
      ended = pad > 0;
      k = 0;
      pad = 0;
    }
  }
  return k == 0;
}

}  // namespace

// Written by hand: the encoder of the TLS library takes an int length, too small for the largest bodies.
std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Written by hand: the TLS library's decoder accepts blanks and missing padding, which this rule refuses.
std::optional<std::string> DecodeStdBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const bool ok = walk(text, [&](const int* v, int pad) {
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  });
  if (!ok) return std::nullopt;
  return out;
}

bool IsStdBase64(std::string_view text) {
  return walk(text, [](const int*, int) {});
}

}  // namespace common::utils
