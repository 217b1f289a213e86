// Stored-file bodies for the fuzz targets, without the file store: entries are read as the real builders
// read them, every file entry is reported missing.
#include "common/utils/error.h"
#include "common/utils/json.h"
#include "ostrel/file_store/file_body.h"
#include "ostrel/worker/work_item.h"

namespace ostrel {
namespace {
common::utils::Result<FileBody> fakeBody(const common::utils::Value& request, const char* key) {
  FileBody out;
  out.contentType = "multipart/form-data; boundary=x";
  for (const auto& entry : request.at(key)) {
    if (!entry.is_object()) ThrowTypeFault(key, "object", entry);
    auto hash = StringOrAbsent(entry, "hash");
    auto name = StringOrAbsent(entry, "name").value_or("");
    if (hash && !hash->empty()) out.fileErrors[name.empty() ? "ERROR" : name] = "File Missing Error";
  }
  return {out, {}};
}
}  // namespace

common::utils::Result<FileBody> constructMultipartBody(const common::utils::Value& request, const std::string&,
                                                       const std::string&, const std::string&, bool,
                                                       const std::string&, int64_t) {
  return fakeBody(request, "multipart_form");
}
common::utils::Result<FileBody> constructBinaryBody(const common::utils::Value& request, const std::string&,
                                                    const std::string&, const std::string&, bool,
                                                    const std::string&, int64_t) {
  return fakeBody(request, "binary_body");
}
}  // namespace ostrel
