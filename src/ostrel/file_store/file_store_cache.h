#pragma once
// The disk cache of stored files: one flat directory in which every file is named by its SHA-256 digest.
// Nothing else is kept there (no index, no metadata). Files outlive the process and serve the next run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/error.h"
#include "common/utils/unique_fd.h"

namespace ostrel {

// Pruning brings the cache back to at most this share of MaxUsage.
inline constexpr double PRUNE_RATIO = 0.8;

// An open file descriptor of a cached file, positioned at the start; closed when the owner drops it.
class FileReader {
 public:
  FileReader() = default;
  explicit FileReader(common::utils::UniqueFd fd) : fd(std::move(fd)) {}

  explicit operator bool() const { return bool(fd); }
  int Fd() const { return fd.Get(); }
  // Reads from the current position to the end of the file.
  common::utils::Result<std::string> ReadAll();
  void Close() { fd.Reset(); }

 private:
  common::utils::UniqueFd fd;
};

// One cache file in a listing.
struct fileDatum {
  std::string Name;                          // base name
  std::filesystem::file_time_type Age;       // last modification
  int64_t Size = 0;                          // bytes
};
using fileData = std::vector<fileDatum>;  // oldest first

// Where a fill writes the object's bytes; false when the bytes could not be stored.
using ByteSink = std::function<bool(std::string_view bytes)>;
// Produces an object's bytes into the sink; returns the fetch failure, if any.
using FileSource = std::function<common::utils::Error(const ByteSink& sink)>;

// The outcome of Add: the cached copy, or why the object could not be fetched (the cache is fine), or
// why the cache could not store it (the cache directory is unusable).
struct CacheFill {
  FileReader file;
  common::utils::Error fetchErr;
  common::utils::Error cacheErr;
};

// True for the 64 hexadecimal digits of a SHA-256 digest: the only names the cache accepts, so a digest
// from outside can never turn into another path.
bool IsValidDigest(std::string_view key);

// REALM=local: the developer's own set-up (local object store, cache directory created on demand).
bool IsDevelopmentMode();

struct Cache {
  std::string dir;              // the cache directory
  int64_t MaxUsage = 0;         // size limit in bytes
  bool IsRemoteOstrel = false;  // allows the directory to be created

  // Opens the cached file named `key` (a valid digest) for reading. Any thread, no lock needed.
  common::utils::Result<FileReader> Get(const std::string& key) const;

  // Streams `fileData` into a private temporary file in the directory and renames it to `key` only when
  // complete, so no reader (in this or another process) ever sees a partial file. The cache file is
  // created only once the source delivers its first bytes or ends without failure, so a failed fetch
  // leaves the disk untouched. Files are owner-only (0600); a directory created here is 0700.
  CacheFill Add(const std::string& key, const FileSource& fileData) const;

  // Every non-directory entry below the directory, at any depth, oldest first, with the summed size.
  // Temporary files that a fill is still writing are left out. Listing errors are ignored.
  fileData list(int64_t& usage) const;

  // One pruning pass: deletes the oldest files while usage exceeds MaxUsage * PRUNE_RATIO.
  void prune() const;
};

}  // namespace ostrel
