/*
 * Splits a header value such as multipart/form-data; boundary=x into a lower-cased type and a
 * parameter map. ParseMediaType checks the part before the first semicolon, then lets
 * consumeMediaParam take one parameter at a time from the front of the remaining view. Names
 * holding a star are set aside and joined or decoded after the loop, once all their pieces are
 * known. The helpers work on views into the caller's text and signal failure by handing back their
 * input unconsumed.
 */
#include "common/message/media_type.h"
#include "common/utils/strings.h"

#include <algorithm>
#include <vector>

namespace common::message {
namespace {

using utils::OtherError;

bool isTSpecial(unsigned char c) {
  // In this raw string the backslash and the quote are both members of the set, not an escape.
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(static_cast<char>(c)) != std::string_view::npos;
}
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted-string. An unneeded backslash escape is kept as a literal backslash, as browsers send
// Windows paths unescaped. A failure leaves rest == v.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = consumeToken(v);
    return {std::string(tok), rest};
  }
  std::string buf;
  for (size_t i = 1; i < v.size(); ++i) {
    const char r = v[i];
    if (r == '"') return {buf, v.substr(i + 1)};
    // A backslash is removed only before a special character: \" gives a quote, while in C:\dir it
    // stays because d is not special.
    if (r == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      buf.push_back(v[i + 1]);
      ++i;
      continue;
    }
    if (r == '\r' || r == '\n') return {"", v};
    buf.push_back(r);
  }
  // The closing quote is missing, which counts as a failure like a line break inside the quotes.
  return {"", v};
}

struct Param {
  std::string key, value;
  std::string_view rest;
};

// Takes one "; name=value" from the front. For ; Name="a b"; x=1 it returns the key name, the
// value a b and the rest ; x=1. An empty key means failure, with rest equal to v.
Param consumeMediaParam(std::string_view v) {
  std::string_view rest = trimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  auto [tok, afterTok] = consumeToken(rest);
  std::string param = utils::AsciiLower(tok);
  if (param.empty()) return {"", "", v};
  rest = trimLeftSpace(afterTok);
  if (rest.empty() || rest[0] != '=') return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  auto [value, rest2] = consumeValue(rest);
  // An empty value alone is no failure: "" also yields one but moves the rest two bytes on. Only
  // an unmoved rest shows that nothing was read.
  if (value.empty() && rest2.data() == rest.data() && rest2.size() == rest.size()) return {"", "", v};
  return {param, value, rest2};
}

// Accepts a lone token such as form-data as well as type/subtype, so one parser serves both kinds
// of header.
utils::Error checkMediaTypeDisposition(std::string_view s) {
  auto [typ, rest] = consumeToken(s);
  if (typ.empty()) return OtherError("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return OtherError("mime: expected slash after first token");
  auto [subtype, rest2] = consumeToken(rest.substr(1));
  if (subtype.empty()) return OtherError("mime: expected token after slash");
  if (!rest2.empty()) return OtherError("mime: unexpected content after media subtype");
  return {};
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentHexUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" fails, while "%41" gives 4 << 4 |
    // 1, the letter A.
    const int hi = i + 2 < s.size() ? unhex(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

// RFC 2231 charset'language'value; only UTF-8 and US-ASCII are taken.
bool decode2231Enc(std::string_view v, std::string& out) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  const std::string charset = utils::AsciiLower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  // The language between the two quotes is skipped: utf-8'en'a%20b decodes to "a b".
  const std::string_view encv = v.substr(q2 + 1);
  if (encv.empty()) return false;
  return percentHexUnescape(encv, out);
}

}  // namespace

utils::Result<MediaType> ParseMediaType(std::string_view v) {
  utils::Result<MediaType> r;
  const std::string_view base = v.substr(0, v.find(';'));
  const std::string mediatype(utils::TrimSpace(utils::AsciiLower(base)));
  if (utils::Error err = checkMediaTypeDisposition(mediatype)) {
    r.err = err;
    return r;
  }
  r.value.type = mediatype;
  std::map<std::string, std::string>& params = r.value.params;
  std::map<std::string, std::map<std::string, std::string>> continuation;
  v = v.substr(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    Param p = consumeMediaParam(v);
    if (p.key.empty()) {
      if (utils::TrimSpace(p.rest) == ";") break;  // a trailing semicolon is tolerated
      params.clear();
      r.err = OtherError("mime: invalid media parameter");
      return r;
    }
    std::map<std::string, std::string>* pmap = &params;
    // The pieces filename*0 and filename*1* are both stored under filename, each with its full
    // name as the inner key.
    if (const size_t star = p.key.find('*'); star != std::string::npos) {
      pmap = &continuation[p.key.substr(0, star)];
    }
    // Repeating a name with the same value is accepted. A different value makes the result
    // ambiguous, and here even the type is cleared.
    if (auto it = pmap->find(p.key); it != pmap->end() && it->second != p.value) {
      r.value = MediaType{};
      r.err = OtherError("mime: duplicate parameter name");
      return r;
    }
    (*pmap)[p.key] = p.value;
    v = p.rest;
  }
  for (auto& [key, pieces] : continuation) {
    std::string decoded;
    // A single name* takes precedence over numbered pieces. If it cannot be decoded, a plain
    // parameter of that name keeps its value.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (decode2231Enc(it->second, decoded)) params[key] = decoded;
      continue;
    }
    std::string buf;
    bool valid = false;
    for (int n = 0;; ++n) {
      const std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      // Numbering must run on from 0: with pieces 0, 1 and 3, the last one is ignored.
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language; later encoded pieces are plain percent
      // escapes.
      if (n == 0) {
        if (decode2231Enc(it->second, decoded)) buf += decoded;
      } else {
        percentHexUnescape(it->second, decoded);
        buf += decoded;
      }
    }
    if (valid) params[key] = buf;
  }
  return r;
}

}  // namespace common::message
