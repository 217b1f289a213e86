#pragma once
// Streaming reader of MIME multipart bodies (RFC 2046 section 5.1, RFC 7578), written for this agent since no
// maintained C++ library reads part by part from a stream. It holds at most one 4 KiB buffer of the body plus
// the current part's header fields, so file parts of any size pass through without being kept. Boundary
// handling, tolerated deviations (LF-only lines, preamble, transport padding) and failure texts are the ones
// the service shows in results.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cabinet/reader.h"
#include "common/utils/error.h"

namespace common::message {

// Buffered reading with peek, as the boundary scan needs to look ahead without consuming.
class BufReader {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufReader(cabinet::Reader& rd) : rd(rd), buf(kSize) {}

  size_t Buffered() const { return end - start; }
  // At most n buffered bytes, reading more when needed; err is the read failure or "bufio: buffer full"
  // when fewer than n bytes are returned.
  std::pair<std::string_view, utils::Error> Peek(size_t n);
  // The bytes up to and including the first '\n'; a failure when the stream or the buffer ends first.
  std::pair<std::string_view, utils::Error> ReadSlice(char delim);
  // Copies at most len buffered bytes (reading once when nothing is buffered).
  cabinet::ReadResult Read(char* out, size_t len);
  void Discard(size_t n) { start += n; }
  void UnreadByte() { --start; }  // only right after a slice ended at the buffer's end

 private:
  void fill();
  utils::Error takeErr();
  cabinet::Reader& rd;
  std::vector<char> buf;
  size_t start = 0, end = 0;
  utils::Error err;
};

class MultipartReader;

// One part: its header fields and a stream of its content up to the next delimiter.
class Part : public cabinet::Reader {
 public:
  // Header fields in order, names in canonical form.
  std::vector<std::pair<std::string, std::string>> Header;
  // First value of the named field ("" when none); name in canonical form.
  std::string HeaderGet(std::string_view canonicalName) const;
  // The `name` parameter of a form-data Content-Disposition.
  std::string FormName();
  // The `filename` parameter reduced to its last path element ("" when none).
  std::string FileName();

  cabinet::ReadResult Read(char* out, size_t len) override;
  // Reads the rest of the content, throwing it away.
  void Close();

 private:
  friend class MultipartReader;
  explicit Part(MultipartReader& mr) : mr(mr) {}
  void parseDisposition();
  MultipartReader& mr;
  bool dispositionParsed = false;
  std::string disposition;
  std::string dispName, dispFilename;
  size_t n = 0;          // known content bytes buffered ahead of the delimiter
  int64_t total = 0;     // content bytes returned so far
  utils::Error err;      // the failure to report once the n bytes are consumed (Eof at the delimiter)
  utils::Error readErr;  // the read failure met while looking for the delimiter
};

class MultipartReader {
 public:
  MultipartReader(cabinet::Reader& body, std::string_view boundary);
  // The next part, valid until the following call; the previous part is drained first. Err of kind Eof
  // (text "EOF") after the closing delimiter; any other failure text begins "multipart: " or comes from the
  // header block (e.g. "multipart: NextPart: EOF" when the body ends before a delimiter).
  utils::Result<Part*> NextPart();

 private:
  friend class Part;
  bool isBoundaryDelimiterLine(std::string_view line);
  bool isFinalBoundary(std::string_view line) const;
  utils::Error readHeader(Part& p);

  BufReader br;
  std::unique_ptr<Part> current;
  int partsRead = 0;
  std::string nl = "\r\n";
  std::string nlDashBoundary;    // "\r\n--boundary"
  std::string dashBoundaryDash;  // "--boundary--"
  std::string dashBoundary;      // "--boundary"
};

}  // namespace common::message
