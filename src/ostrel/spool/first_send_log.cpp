#include "ostrel/spool/first_send_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "ostrel/spool/spool_file.h"

namespace ostrel {

using common::utils::UniqueFd;

namespace {

UniqueFd openLog(int dirFd, const char* name) {
  return UniqueFd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Reads a decimal number at `at` in `text` up to `stop`; false when there is none.
bool number(std::string_view text, size_t& at, char stop, uint64_t& out) {
  const size_t end = text.find(stop, at);
  if (end == std::string_view::npos || end == at) return false;
  const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, out);
  if (ec != std::errc() || ptr != text.data() + end) return false;
  at = end + 1;
  return true;
}

// The records of one log: batches by id, and the ids settled.
void readLog(std::string_view text, std::map<uint64_t, LoggedBatch>& batches, std::vector<uint64_t>& settled) {
  size_t at = 0;
  while (at < text.size()) {
    const char kind = text[at++];
    uint64_t id = 0, teamBytes = 0, bodyBytes = 0;
    if (kind == '-') {
      if (!number(text, at, '\n', id)) return;
      settled.push_back(id);
      continue;
    }
    if (kind != '+' || !number(text, at, ' ', id) || !number(text, at, ' ', teamBytes) ||
        !number(text, at, '\n', bodyBytes) || text.size() - at < teamBytes || text.size() - at - teamBytes < bodyBytes)
      return;  // cut short by a kill, or not a log of this agent: nothing after it is read
    batches[id] = {std::string(text.substr(at, teamBytes)), std::string(text.substr(at + teamBytes, bodyBytes))};
    at += teamBytes + bodyBytes;
  }
}

}  // namespace

FirstSendLog::FirstSendLog(int dirFd) : dirFd(dirFd), current(openLog(dirFd, kName)) {}

bool FirstSendLog::writeRecord(int fd, int64_t& size, const std::vector<std::string_view>& parts) {
  std::vector<iovec> iov;
  size_t total = 0;
  for (const auto& p : parts) {
    iov.push_back({const_cast<char*>(p.data()), p.size()});
    total += p.size();
  }
  ssize_t n = -1;
  do n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(total)) {
    size += n;
    return true;
  }
  // A record cut short would end the readable part of the log for every record after it.
  if (n > 0 && ::ftruncate(fd, size) != 0) size += n;
  return false;
}

void FirstSendLog::restartLocked() {
  if (currentOpen == 0) {
    if (::ftruncate(current.Get(), 0) == 0) currentSize = 0;
    return;
  }
  if (old) return;  // the old log still waits for its last batches: this one grows meanwhile
  if (::renameat(dirFd, kName, dirFd, kOldName) != 0) return;
  UniqueFd next = openLog(dirFd, kName);
  if (!next) {
    ::renameat(dirFd, kOldName, dirFd, kName);
    return;
  }
  old = std::move(current);
  oldSize = currentSize;
  oldOpen = currentOpen;
  current = std::move(next);
  currentSize = 0;
  currentOpen = 0;
  currentFirstId = nextId;
}

uint64_t FirstSendLog::Append(const std::string& team, std::string_view body) {
  std::lock_guard lock(mu);
  if (!current) return 0;
  if (currentSize > kRestartBytes) restartLocked();
  const uint64_t id = nextId;
  const std::string head =
      "+" + std::to_string(id) + " " + std::to_string(team.size()) + " " + std::to_string(body.size()) + "\n";
  if (!writeRecord(current.Get(), currentSize, {head, team, body})) return 0;
  ++nextId;
  ++currentOpen;
  return id;
}

void FirstSendLog::Settled(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu);
  const std::string record = "-" + std::to_string(id) + "\n";
  if (id < currentFirstId) {
    // Should the mark not be written, the next start only sends the batch once more.
    if (old) (void)writeRecord(old.Get(), oldSize, {record});
    if (oldOpen > 0 && --oldOpen == 0 && old) {
      ::unlinkat(dirFd, kOldName, 0);
      old.Reset();
    }
    return;
  }
  (void)writeRecord(current.Get(), currentSize, {record});
  if (currentOpen > 0) --currentOpen;
  if (currentOpen == 0 && currentSize > kRestartBytes / 4) restartLocked();
}

std::vector<LoggedBatch> ReadFirstSendLog(int dirFd) {
  std::map<uint64_t, LoggedBatch> batches;
  std::vector<uint64_t> settled;
  // Ids are numbered per run; the old log's are the lower ones, and both start from the same run.
  for (const char* name : {FirstSendLog::kOldName, FirstSendLog::kName}) {
    auto [text, err] = ReadSpoolFile(dirFd, name);
    if (!err) readLog(text, batches, settled);
  }
  for (uint64_t id : settled) batches.erase(id);
  std::vector<LoggedBatch> out;
  for (auto& [id, b] : batches) out.push_back(std::move(b));
  return out;
}

}  // namespace ostrel
