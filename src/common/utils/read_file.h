#pragma once
// Reading a whole file, with failures in the agent's "<operation> <path>: <reason>" form.
#include <string>

#include "common/utils/error.h"

namespace common::utils {

// The whole content of the file at `path`. Errors: "open <path>: <reason>" when it cannot be opened,
// "read <path>: <reason>" when it cannot be read as a file ("is a directory" for a directory). The read
// buffer is wiped afterwards: the file may hold a key or a token.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace common::utils
