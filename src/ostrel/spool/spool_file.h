#pragma once
// File operations of the result spool, all relative to the open spool directory, so a batch can only
// ever be written, read or moved under a name the spool itself made.
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/error.h"

namespace ostrel {

// Writes `body` as `name` in the directory `dirFd` so that after a crash the name holds either the whole
// body or nothing: a temporary file (".<name>.tmp"), fsync, rename, then fsync of the directory.
// Errors carry the errno text (ENOSPC, EACCES, EROFS ...).
common::utils::Error WriteDurably(int dirFd, const std::string& name, std::string_view body);

// WriteDurably for several batches at once, at the cost of one directory fsync for all of them: every
// body is written first, then each is fsynced and renamed, then the directory is fsynced. Returns one
// error (or none) per name.
std::vector<common::utils::Error> WriteDurably(int dirFd, const std::vector<std::string>& names,
                                               const std::vector<std::string_view>& bodies);

// Writes `body` as `name` without waiting for the disk: a temporary file, then rename. Once it returns,
// the name holds the whole body for as long as the system runs, whatever becomes of this process (the
// kernel has the data); a crash of the system may still lose it.
common::utils::Error WriteQuickly(int dirFd, const std::string& name, std::string_view body);

// The temporary name WriteDurably uses for `name`.
std::string SpoolTempName(const std::string& name);

// Reads the regular file `name` (never through a symbolic link).
common::utils::Result<std::string> ReadSpoolFile(int dirFd, const std::string& name);

// Checks that `body` is one whole gzip member (RFC 1952: its CRC-32 and length trailer match) holding a
// JSON array, as every upload body is. A truncated, altered or foreign file fails.
common::utils::Error VerifyBatchBody(std::string_view body);
// The number of results in the batch `body`; 0 when it is not a valid batch.
size_t BatchResultCount(std::string_view body);

}  // namespace ostrel
