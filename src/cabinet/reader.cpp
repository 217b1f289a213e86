/*
 * Drains byte streams to their end and serves an in-memory string as such a stream; the loops stop
 * only on a failure, so a reader returning neither bytes nor a failure would spin them forever.
 */
#include "cabinet/reader.h"

#include <algorithm>
#include <cstring>

namespace cabinet {

using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::MakeError;

Error EofError() { return MakeError(ErrorKind::Eof, "EOF"); }
Error UnexpectedEofError() { return MakeError(ErrorKind::UnexpectedEof, "unexpected EOF"); }

std::pair<int64_t, Error> Discard(Reader& r) {
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    ReadResult res = r.Read(buf, sizeof buf);
    // Counted before the failure check, because the last bytes may arrive together with EOF.
    total += static_cast<int64_t>(res.n);
    if (res.err) return {total, IsEof(res.err) ? Error{} : res.err};
  }
}

common::utils::Result<std::string> ReadAll(Reader& r) {
  common::utils::Result<std::string> out;
  char buf[32 * 1024];
  for (;;) {
    ReadResult res = r.Read(buf, sizeof buf);
    out.value.append(buf, res.n);
    if (res.err) {
      if (!IsEof(res.err)) out.err = res.err;
      return out;
    }
  }
}

ReadResult StringReadCloser::Read(char* buf, size_t len) {
  ReadResult res;
  // Tested before the end check, so a closed, fully read body fails instead of reporting a clean
  // EOF.
  if (closed) {
    res.err = MakeError(ErrorKind::Other, "http: invalid Read on closed Body");
    return res;
  }
  // A null pointer reads as an empty body.
  if (!data || off >= data->size()) {
    res.err = EofError();
    return res;
  }
  // Ten bytes read with len 4 come as 4, 4, 2; EOF follows alone on the fourth call.
  res.n = std::min(len, data->size() - off);
  std::memcpy(buf, data->data() + off, res.n);
  off += res.n;
  return res;
}

Error StringReadCloser::Close() {
  closed = true;
  return {};
}

}  // namespace cabinet
