#pragma once
// A body stream that yields at most N bytes and, once they are used up, drains the wrapped stream to its end
// so that the connection or buffer behind it is always read through.
#include <cstdint>
#include <memory>

#include "cabinet/reader.h"

namespace common::message {

class LimitedReadCloser : public cabinet::ReadCloser {
 public:
  LimitedReadCloser(cabinet::ReadCloser& rc, int64_t n) : RC(rc), N(n) {}
  cabinet::ReadResult Read(char* buf, size_t len) override;
  utils::Error Close() override { return RC.Close(); }

  cabinet::ReadCloser& RC;
  int64_t N;              // bytes still allowed
  bool finished = false;  // the rest of RC was discarded
};

}  // namespace common::message
