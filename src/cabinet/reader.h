#pragma once
// Byte streams as the message layer and the file worker read them: a read may return bytes and a failure
// together, with the end of the stream reported as a failure of kind Eof ("EOF").
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/utils/error.h"

namespace cabinet {

struct ReadResult {
  size_t n = 0;                // bytes placed in the buffer, valid even when err is set
  common::utils::Error err;    // kind Eof at the end of the stream
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most len bytes into buf; returns 0 bytes only with a failure or for len == 0.
  virtual ReadResult Read(char* buf, size_t len) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual common::utils::Error Close() = 0;
};

common::utils::Error EofError();            // "EOF"
common::utils::Error UnexpectedEofError();  // "unexpected EOF"
inline bool IsEof(const common::utils::Error& e) { return e.kind == common::utils::ErrorKind::Eof; }

// Reads r to its end, throwing the bytes away. Returns the count and the failure other than EOF (none at a
// clean end).
std::pair<int64_t, common::utils::Error> Discard(Reader& r);

// Reads r to its end into a string; a failure other than EOF is returned beside the bytes read so far.
common::utils::Result<std::string> ReadAll(Reader& r);

// A body held in memory (requests carry their bodies as shared immutable strings). Reads copy out of it;
// after Close every read fails, as a closed body does.
class StringReadCloser : public ReadCloser {
 public:
  explicit StringReadCloser(std::shared_ptr<const std::string> data) : data(std::move(data)) {}
  explicit StringReadCloser(std::string data) : data(std::make_shared<const std::string>(std::move(data))) {}
  ReadResult Read(char* buf, size_t len) override;
  common::utils::Error Close() override;

 private:
  std::shared_ptr<const std::string> data;
  size_t off = 0;
  bool closed = false;
};

}  // namespace cabinet
