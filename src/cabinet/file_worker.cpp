#include "cabinet/file_worker.h"

namespace cabinet {

ProcessFileResult FileWorker::ProcessFile(Reader& /*part*/, std::string_view /*filename*/,
                                          std::string_view /*bucketId*/, std::string_view /*organizationId*/,
                                          std::string_view /*contentType*/) const {
  ProcessFileResult r;
  if (FileCabDir.empty()) {
    r.err = common::utils::OtherError("File cabinet directory not configured. Discarding bytes");
  } else {
    // Writing request files to disk under names chosen by the tested request is never wanted in the agent;
    // a directory set by another caller is refused too rather than trusted with those names.
    r.err = common::utils::OtherError("File cabinet capture is not supported. Discarding bytes");
  }
  return r;
}

std::shared_ptr<FileWorker> NewFileWorker(std::string source, std::string fileCabDir) {
  return std::make_shared<FileWorker>(std::move(source), std::move(fileCabDir));
}

}  // namespace cabinet
