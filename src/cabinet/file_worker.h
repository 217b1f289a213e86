#pragma once
// The file worker that multipart file parts are offered to while a sent request is written out for the
// service. The agent never captures file contents: with no capture directory every part is refused, and the
// caller counts and discards the bytes itself.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cabinet/reader.h"
#include "common/utils/error.h"

namespace cabinet {

struct ProcessFileResult {
  std::map<std::string, std::string> metadata;
  int64_t bytes = 0;  // bytes taken from the part
  common::utils::Error err;
};

class FileWorker {
 public:
  FileWorker(std::string source, std::string fileCabDir)
      : Source(std::move(source)), FileCabDir(std::move(fileCabDir)) {}

  // Offers one part. Refuses it without reading a byte; the caller discards the content. Safe from any
  // thread (the worker holds no changing state).
  ProcessFileResult ProcessFile(Reader& part, std::string_view filename, std::string_view bucketId,
                                std::string_view organizationId, std::string_view contentType) const;

  const std::string Source;      // "ostrel" in the agent
  const std::string FileCabDir;  // capture directory; the agent never sets one
};

// One per worker, made when the worker is created.
std::shared_ptr<FileWorker> NewFileWorker(std::string source, std::string fileCabDir);

}  // namespace cabinet
