#pragma once
// Writes a multipart body into memory, part by part, in the layout the service expects: "--boundary" lines,
// header fields in ascending name order, CR LF line ends, and the closing "--boundary--" line.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/error.h"

namespace common::message {

class MultipartWriter {
 public:
  MultipartWriter();  // a random boundary
  // Takes `boundary` when it is 1 to 70 characters of the RFC 2046 boundary set; otherwise keeps its own.
  utils::Error SetBoundary(std::string_view boundary);
  const std::string& Boundary() const { return boundary; }
  // Starts a part; the content written next belongs to it.
  void CreatePart(std::vector<std::pair<std::string, std::string>> header);
  void CreateFormField(std::string_view fieldname);
  void Write(std::string_view content) { out.append(content); }
  // Writes the closing delimiter.
  void Close();
  std::string& Body() { return out; }

 private:
  std::string boundary;
  std::string out;
  bool anyPart = false;
};

// Turns each backslash into two and each double quote into backslash + quote, for names inside quoted
// header parameters. Stateless; one shared instance.
struct QuoteEscaper {
  std::string Replace(std::string_view s) const;
};
extern const QuoteEscaper quoteEscaper;
std::string escapeQuotes(std::string_view s);

}  // namespace common::message
