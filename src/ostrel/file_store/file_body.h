#pragma once
// Request bodies made of files stored with the service: a multipart/form-data body from the
// request's `multipart_form` list, or a binary body from the one entry of `binary_body`.
// The file bytes come from the process-wide file store (File Cabinet lookup, then disk cache or
// object storage). Problems with single files do not abort construction; they are collected in
// the file-error map (file name, field name or "ERROR" -> failure text), which the caller turns
// into a MultipartError / BinaryFileError.
#include <cstdint>
#include <map>
#include <string>

#include "common/utils/error.h"
#include "common/utils/json.h"

namespace ostrel {

struct FileBody {
  std::string body;         // the whole request body, in memory (sent with a Content-Length)
  std::string contentType;  // the value for the request's "Content-Type" header
  std::map<std::string, std::string> fileErrors;  // per-file failures; empty when every file was found
};

// Builds the multipart body of `request["multipart_form"]` (a non-empty list). `teamId`, `region`
// and `host` (the service's API base URL) address the File Cabinet; `isRemoteOstrel` is true when
// the agent runs with a team id; `fileCacheDir` / `fileCacheSize` (whole gigabytes) set up the file
// store on first use. The error is set only when a part could not be started; the value then is
// empty. A malformed entry (wrong JSON type) throws, like every fault of a work item.
// Safe to call from many worker threads at once.
common::utils::Result<FileBody> constructMultipartBody(const common::utils::Value& request,
                                                       const std::string& teamId, const std::string& region,
                                                       const std::string& host, bool isRemoteOstrel,
                                                       const std::string& fileCacheDir, int64_t fileCacheSize);

// Builds the binary body of the first entry of `request["binary_body"]`; same arguments. The error
// is always empty: every problem lands in `fileErrors`.
common::utils::Result<FileBody> constructBinaryBody(const common::utils::Value& request, const std::string& teamId,
                                                    const std::string& region, const std::string& host,
                                                    bool isRemoteOstrel, const std::string& fileCacheDir,
                                                    int64_t fileCacheSize);

}  // namespace ostrel
