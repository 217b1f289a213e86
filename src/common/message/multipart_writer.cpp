#include "common/message/multipart_writer.h"

#include <algorithm>

#include "common/utils/utils.h"

namespace common::message {

MultipartWriter::MultipartWriter() {
  boundary = utils::RandomHex(30);
  // Without randomness: the all-zero boundary, still a well-formed one.
  if (boundary.empty()) boundary.assign(60, '0');
}

utils::Error MultipartWriter::SetBoundary(std::string_view b) {
  if (anyPart) return utils::OtherError("mime: SetBoundary called after write");
  if (b.empty() || b.size() > 70) return utils::OtherError("mime: invalid boundary length");
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos) continue;
    // A space may stand inside the boundary but not at its end: "a b" passes, "a b " fails.
    if (c == ' ' && i + 1 != b.size()) continue;
    return utils::OtherError("mime: invalid boundary character");
  }
  boundary = std::string(b);
  return {};
}

void MultipartWriter::CreatePart(std::vector<std::pair<std::string, std::string>> header) {
  // The CR LF before a later delimiter ends the previous part's content; the first delimiter has
  // nothing to end.
  out += anyPart ? "\r\n--" : "--";
  out += boundary;
  out += "\r\n";
  std::stable_sort(header.begin(), header.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : header) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  anyPart = true;
}

void MultipartWriter::CreateFormField(std::string_view fieldname) {
  CreatePart({{"Content-Disposition", "form-data; name=\"" + escapeQuotes(fieldname) + "\""}});
}

void MultipartWriter::Close() {
  out += anyPart ? "\r\n--" : "--";
  out += boundary;
  out += "--\r\n";
}

const QuoteEscaper quoteEscaper;

std::string escapeQuotes(std::string_view s) { return quoteEscaper.Replace(s); }

std::string QuoteEscaper::Replace(std::string_view s) const {
  std::string r;
  r.reserve(s.size());
  for (const char c : s) {
    // The backslash goes in ahead of the character it escapes, so a"b becomes a\"b.
    if (c == '\\' || c == '"') r.push_back('\\');
    r.push_back(c);
  }
  return r;
}

}  // namespace common::message
