/*
 * Stores downloaded objects as files named by digest, reads them back and deletes the oldest ones
 * to limit disk use. A fill streams into a hidden temporary file that is synced and then renamed
 * to its digest, and the same descriptor is handed to the caller for reading. No lock is taken
 * here: exclusive creation, atomic rename and open descriptors that survive deletion let readers,
 * fills and pruning overlap. Pruning lists the directory by modification time and spares temporary
 * files that were written to recently.
 */
#include "ostrel/file_store/file_store_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/log/log.h"
#include "common/utils/utils.h"

namespace ostrel {

namespace {

using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::MakeError;

// Temporary names have the form ".<digest>.part-<suffix>". PartFile builds them and
// isTemporaryName recognises them, so both must change together or pruning could delete a download
// in progress.
constexpr std::string_view kPartMarker = ".part-";
// A temporary file that was written to this recently belongs to a fill in progress; an older one was
// left behind by a process that died mid-download and is pruned like any other file.
constexpr auto kFillInProgress = std::chrono::minutes(10);

Error fileError(std::string text) { return MakeError(ErrorKind::Other, std::move(text)); }

Error cacheError(const std::string& text) { return fileError("Couldn't cache file to filesystem: " + text); }

// A finished file's name is all hexadecimal digits, so the leading dot alone already sets the two
// kinds apart.
bool isTemporaryName(std::string_view name) {
  return !name.empty() && name[0] == '.' && name.find(kPartMarker) != std::string_view::npos;
}

std::string randomSuffix() {
  std::string hex = common::utils::RandomHex(8);
  // Without random digits the process id still separates processes. Should two names collide, the
  // exclusive create fails rather than letting two fills share a file.
  return hex.empty() ? std::to_string(::getpid()) : hex;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // write may accept fewer bytes than offered, so the loop drops what was taken and goes on. A
    // signal before any byte was written is retried. On false, errno still holds the cause, which
    // the caller puts in its message.
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates the cache directory owner-only; missing parents get the usual permissions.
bool makeCacheDir(const std::string& dir, std::string& failure) {
  std::error_code ec;
  std::filesystem::path path(dir);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    failure = "mkdir " + path.parent_path().string() + ": " + common::utils::ErrnoText(ec.value());
    return false;
  }
  // EEXIST counts as success, since another thread or process may have made the directory first;
  // an existing directory keeps its permissions. If the name belongs to something other than a
  // directory, the second attempt to create the temporary file reports it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    failure = "mkdir " + dir + ": " + common::utils::ErrnoText(errno);
    return false;
  }
  return true;
}

// The temporary file of one fill: created on demand, removed unless it was renamed into place.
class PartFile {
 public:
  // The temporary file lives in the cache directory itself, because rename is atomic only within
  // one filesystem.
  PartFile(const Cache& cache, const std::string& key)
      : cache(cache), tmpPath(cache.dir + "/." + key + std::string(kPartMarker) + randomSuffix()) {}
  ~PartFile() {
    fd.Reset();
    // `created` ensures that only a file made by this object is removed, not one whose existence
    // made the exclusive create fail.
    if (created && !renamed) ::unlink(tmpPath.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Opens the temporary file, creating the cache directory where that is allowed.
  bool open() {
    // Both write and commit call this, so repeated calls must keep the file already open.
    if (fd) return true;
    if (tryCreate()) return true;
    // Outside local development and remote agents the directory has to exist beforehand; a failed
    // create is then reported without trying mkdir.
    if (!(IsDevelopmentMode() || cache.IsRemoteOstrel)) {
      failure = "Couldn't open cached file " + openFailure + " ";
      return false;
    }
    std::string mkdirFailure;
    if (!makeCacheDir(cache.dir, mkdirFailure)) {
      failure = "Couldn't open cached file " + mkdirFailure + " and could not create directory " + cache.dir;
      return false;
    }
    common::log::Debug("successfully created directory");
    if (tryCreate()) return true;
    failure = "Couldn't open cached file " + openFailure + " ";
    return false;
  }

  bool write(std::string_view bytes) {
    if (!open()) return false;
    if (writeAll(fd.Get(), bytes)) return true;
    failure = "Couldn't copy file data to cached file write " + tmpPath + ": " + common::utils::ErrnoText(errno);
    return false;
  }

  // Makes the complete file visible under its final name and hands its descriptor over, at the start.
  bool commit(const std::string& finalPath, FileReader& out) {
    // Needed for an object of zero bytes: no write has opened the file yet, and the empty file
    // must still be cached.
    if (!open()) return false;
    // Durable before it becomes visible: a crash must never leave a short file under a digest's name.
    if (::fdatasync(fd.Get()) != 0) {
      failure = "Couldn't copy file data to cached file sync " + tmpPath + ": " + common::utils::ErrnoText(errno);
      return false;
    }
    // Replaces a file already present under that name in one step. Readers that opened the old one
    // keep their content.
    if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
      failure = "Couldn't open cached file rename " + tmpPath + " " + finalPath + ": " + common::utils::ErrnoText(errno) + " ";
      return false;
    }
    renamed = true;
    // The descriptor follows the file through the rename but still stands at the end of the
    // written bytes. Without the seek, the caller's ReadAll would return nothing. If the seek
    // fails, the complete file stays in the cache although the fill reports a failure.
    if (::lseek(fd.Get(), 0, SEEK_SET) != 0) {
      failure = "Couldn't copy file data to cached file seek " + finalPath + ": " + common::utils::ErrnoText(errno);
      return false;
    }
    out = FileReader(std::move(fd));
    return true;
  }

  std::string failure;  // the cache failure, when open/write/commit returned false

 private:
  bool tryCreate() {
    // Opened for reading as well as writing because commit passes this same descriptor to the
    // reader.
    fd.Reset(::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) {
      created = true;
      return true;
    }
    openFailure = "open " + tmpPath + ": " + common::utils::ErrnoText(errno);
    return false;
  }

  const Cache& cache;
  std::string tmpPath;
  std::string openFailure;
  common::utils::UniqueFd fd;
  bool created = false;
  bool renamed = false;
};

}  // namespace

common::utils::Result<std::string> FileReader::ReadAll() {
  std::string out;
  if (!fd) return {out, fileError("read: file already closed")};
  struct stat st {};
  // The size is merely a hint to avoid reallocations; the loop reads until end of file whatever
  // fstat says.
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the failure are returned with the error, so callers must test the error
      // before using the value.
      return {std::move(out), fileError("read: " + common::utils::ErrnoText(errno))};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), {}};
}

bool IsValidDigest(std::string_view key) {
  // Upper and lower case digits both pass. The cast matters because isxdigit is undefined for
  // negative char values.
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool IsDevelopmentMode() {
  const char* realm = std::getenv("REALM");
  return realm != nullptr && std::string_view(realm) == "local";
}

common::utils::Result<FileReader> Cache::Get(const std::string& key) const {
  std::string path = dir + "/" + key;
  // Once open, the file stays readable even if a pruning pass unlinks it, which is why no lock is
  // needed.
  common::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return {FileReader(), fileError("Could not retrieve file from cache: Could not open file : " + path + ", open " +
                                    path + ": " + common::utils::ErrnoText(errno))};
  }
  return {FileReader(std::move(fd)), {}};
}

CacheFill Cache::Add(const std::string& key, const FileSource& fileData) const {
  CacheFill fill;
  PartFile part(*this, key);
  bool sinkFailed = false;
  Error fetchErr = fileData([&](std::string_view bytes) {
    if (part.write(bytes)) return true;
    sinkFailed = true;
    return false;
  });
  // Tested before `fetchErr`, because a sink that refuses bytes also aborts the transfer, and a
  // disk problem would otherwise be reported as a failed download. On both early returns
  // PartFile's destructor removes the temporary file.
  if (sinkFailed) {
    fill.cacheErr = cacheError(part.failure);
    return fill;
  }
  if (fetchErr) {
    fill.fetchErr = std::move(fetchErr);
    return fill;
  }
  if (!part.commit(dir + "/" + key, fill.file)) fill.cacheErr = cacheError(part.failure);
  return fill;
}

fileData Cache::list(int64_t& usage) const {
  fileData files;
  usage = 0;
  std::error_code ec;
  auto now = std::filesystem::file_time_type::clock::now();
  // A missing or unreadable directory sets `ec`, so the loop is skipped and the result is an empty
  // list with usage 0.
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  // Bounded by the number of entries; errors on single entries are skipped.
  for (std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entryErr;
    if (it->is_directory(entryErr)) continue;
    auto age = it->last_write_time(entryErr);
    // Typically the entry vanished between listing and inspection, for example when a temporary
    // file was renamed.
    if (entryErr) continue;
    auto size = it->file_size(entryErr);
    if (entryErr) size = 0;
    std::string name = it->path().filename().string();
    // A temporary file last written 9 minutes ago is skipped and not counted in `usage`; one of 11
    // minutes is listed and can be pruned.
    if (isTemporaryName(name) && now - age < kFillInProgress) continue;
    files.push_back({std::move(name), age, static_cast<int64_t>(size)});
    usage += static_cast<int64_t>(size);
  }
  // Age is the modification time, which reading does not change, so files are ordered by when they
  // were filled and not by last use.
  std::stable_sort(files.begin(), files.end(), [](const fileDatum& a, const fileDatum& b) { return a.Age < b.Age; });
  return files;
}

void Cache::prune() const {
  int64_t usage = 0;
  fileData files = list(usage);
  // Deletion starts above this target, not just above MaxUsage. With MaxUsage 10 GB the target is
  // 8 GB: files of 3, 3 and 4 GB, oldest first, sum to 10, the first is removed, and the pass
  // stops at 7.
  const double target = static_cast<double>(MaxUsage) * PRUNE_RATIO;
  for (const fileDatum& f : files) {
    if (static_cast<double>(usage) <= target) break;
    std::string path = dir + "/" + f.Name;
    ::unlink(path.c_str());  // a failure is found again by the next pass
    common::log::Infof("Removing %s from cache", f.Name);
    usage -= f.Size;
  }
}

}  // namespace ostrel
