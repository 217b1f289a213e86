/*
 * Writes, reads and checks gzip batch bodies by name under an open directory descriptor. Both
 * writers fill a dot-prefixed temporary file and rename it over the target, so a reader of the
 * final name sees a whole body; they differ in whether they wait for fsync. The two body checks
 * share one streaming inflater that hands out decompressed pieces through a callback. No state is
 * kept between calls, so callers must not write the same name concurrently: the temporary name
 * depends on the name alone.
 */
#include "ostrel/spool/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/utils/json.h"
#include "common/utils/unique_fd.h"
#include "common/utils/utils.h"

namespace ostrel {

namespace {

using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::MakeError;
using common::utils::UniqueFd;

Error systemError(const std::string& op, const std::string& name, int err) {
  return MakeError(ErrorKind::File, common::utils::PathErrorText(op, name, err));
}

// A write may take fewer bytes than offered: if 4 of 10 are accepted, the view shrinks to the last
// 6 and the loop goes on. An empty body writes nothing and succeeds.
Error writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct InflateEnd {
  void operator()(z_stream* zs) const noexcept { inflateEnd(zs); }
};

}  // namespace

std::string SpoolTempName(const std::string& name) { return "." + name + ".tmp"; }

Error WriteDurably(int dirFd, const std::string& name, std::string_view body) {
  return WriteDurably(dirFd, std::vector<std::string>{name}, std::vector<std::string_view>{body}).front();
}

// `bodies` must have an entry for each name, and names must be distinct, because equal ones would
// share a temporary file. A failure stays with its own index; the other files still go through.
std::vector<Error> WriteDurably(int dirFd, const std::vector<std::string>& names,
                                const std::vector<std::string_view>& bodies) {
  std::vector<Error> errs(names.size());
  std::vector<UniqueFd> fds(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string temp = SpoolTempName(names[i]);
    // O_TRUNC lets a temporary file left by an earlier crash be reused, and O_NOFOLLOW makes the
    // open fail if that name is a symbolic link.
    fds[i].Reset(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fds[i]) errs[i] = systemError("open", temp, errno);
    else errs[i] = writeAll(fds[i].Get(), bodies[i], temp);
  }
  // Start writing every file out at once, so their syncs below overlap instead of queueing one by one.
  for (size_t i = 0; i < names.size(); ++i)
    if (fds[i] && !errs[i]) ::sync_file_range(fds[i].Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  bool renamed = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string temp = SpoolTempName(names[i]);
    if (!fds[i]) continue;
    // The sync must come before the rename, or a crash could leave the final name pointing at
    // incomplete data.
    if (!errs[i] && ::fsync(fds[i].Get()) != 0) errs[i] = systemError("fsync", temp, errno);
    if (fds[i].Close() != 0 && !errs[i]) errs[i] = systemError("close", temp, errno);
    if (!errs[i] && ::renameat(dirFd, temp.c_str(), dirFd, names[i].c_str()) != 0)
      errs[i] = systemError("rename", temp, errno);
    // Also reached after a failed write, so a file that was opened but not completed leaves no
    // temporary behind.
    if (errs[i]) ::unlinkat(dirFd, temp.c_str(), 0);
    renamed = renamed || !errs[i];
  }
  // The renames are durable only once the directory itself is on disk.
  if (renamed && ::fsync(dirFd) != 0) {
    // Saved first, since building the messages may change errno. Every file that had succeeded now
    // reports failure, although its new name may already be visible.
    const int err = errno;
    for (auto& e : errs)
      if (!e) e = systemError("fsync", ".", err);
  }
  return errs;
}

// The same steps as WriteDurably without either fsync, so the rename is atomic for other processes
// but not guaranteed to survive a system crash.
Error WriteQuickly(int dirFd, const std::string& name, std::string_view body) {
  const std::string temp = SpoolTempName(name);
  UniqueFd fd(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return systemError("open", temp, errno);
  Error err = writeAll(fd.Get(), body, temp);
  if (fd.Close() != 0 && !err) err = systemError("close", temp, errno);
  if (!err && ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) err = systemError("rename", temp, errno);
  if (err) ::unlinkat(dirFd, temp.c_str(), 0);
  return err;
}

common::utils::Result<std::string> ReadSpoolFile(int dirFd, const std::string& name) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {{}, systemError("open", name, errno)};
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return {{}, systemError("stat", name, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, MakeError(ErrorKind::File, "open " + name + ": not a regular file")};
  std::string out;
  // Only a size hint: the loop reads until end of file, whatever length fstat gave.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, systemError("read", name, errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), {}};
}

namespace {

// Inflates the gzip member `body`, handing each piece of output to `take`; fails unless `body` is
// exactly one whole member.
Error inflateBatch(std::string_view body, const std::function<void(std::string_view)>& take) {
  // zlib counts available input in a 32-bit field, so a longer body would be cut by the cast
  // below.
  if (body.size() > UINT32_MAX) return MakeError(ErrorKind::Other, "too large for one upload body");
  z_stream zs{};
  // 15 window bits + 16: gzip only, so a zlib or raw stream is foreign.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return MakeError(ErrorKind::Other, "gzip: cannot start the reader");
  // Set only after a successful init; from here every return, or an exception from `take`,
  // releases the zlib state.
  std::unique_ptr<z_stream, InflateEnd> guard(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  unsigned char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t got = sizeof chunk - zs.avail_out;
    take(std::string_view(reinterpret_cast<const char*>(chunk), got));
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) break;  // input ended before the gzip trailer
  }
  if (rc != Z_STREAM_END) return MakeError(ErrorKind::Other, "not a whole gzip stream (truncated or altered)");
  // A second gzip member appended to the first is refused here too.
  if (zs.avail_in != 0) return MakeError(ErrorKind::Other, "bytes after the end of the gzip stream");
  return {};
}

}  // namespace

// Looks only at the first and last non-space characters, without parsing or storing the JSON: "
// [1,2]\n" gives '[' and ']' and passes. Empty output leaves both at 0 and fails.
Error VerifyBatchBody(std::string_view body) {
  char first = 0, last = 0;
  Error err = inflateBatch(body, [&](std::string_view piece) {
    for (const char c : piece) {
      if (isSpace(c)) continue;
      if (!first) first = c;
      last = c;
    }
  });
  if (err) return err;
  if (first != '[' || last != ']') return MakeError(ErrorKind::Other, "not a JSON array of results");
  return {};
}

// Unlike VerifyBatchBody, this holds the whole decompressed text and parses it. An empty array
// also counts as 0.
size_t BatchResultCount(std::string_view body) {
  std::string json;
  if (inflateBatch(body, [&](std::string_view piece) { json.append(piece); })) return 0;
  auto [value, err] = common::utils::ParseJson(json);
  return !err && value.is_array() ? value.size() : 0;
}

}  // namespace ostrel
