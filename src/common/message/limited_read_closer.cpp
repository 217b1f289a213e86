/*
 * Passes reads through, shortened to the N bytes left, until N is used up; the next read drains
 * the source once, and from then on reads report end of stream.
 */
#include "common/message/limited_read_closer.h"

#include <algorithm>

#include "common/log/log.h"

namespace common::message {

cabinet::ReadResult LimitedReadCloser::Read(char* buf, size_t len) {
  if (N > 0) {
    const size_t want = std::min<uint64_t>(len, static_cast<uint64_t>(N));
    cabinet::ReadResult r = RC.Read(buf, want);
    N -= static_cast<int64_t>(r.n);
    return r;
  }
  if (!finished) {
    common::log::Debug("Maxed out limit reader, discarding remaining bytes");
    (void)cabinet::Discard(RC);
    finished = true;
  }
  cabinet::ReadResult r;
  r.err = cabinet::EofError();
  return r;
}

}  // namespace common::message
