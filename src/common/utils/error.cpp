/*
 * Both builders make a FileLibrary error, so callers can tell them apart only by text.
 */
#include "common/utils/error.h"

namespace common::utils {

Error MultipartError(std::map<std::string, std::string> files) {
  Error e = MakeError(ErrorKind::FileLibrary, "MULTIPART_FILE_ERROR");
  e.filenameErrorMap = std::move(files);
  return e;
}

Error BinaryFileError(std::map<std::string, std::string> files) {
  Error e = MakeError(ErrorKind::FileLibrary, "BINARY_FILE_ERROR");
  // Even an empty map leaves the error set, since kind alone decides.
  e.filenameErrorMap = std::move(files);
  return e;
}

}  // namespace common::utils
