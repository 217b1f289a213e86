#pragma once
// The log of batches in their first send: each batch is appended (one write, no sync) before it leaves,
// and marked settled once the service has it or it is written to the spool as a file of its own. So a
// kill of the process at any moment leaves every unsettled batch in the log, at the price of two appends
// to an open file per batch: a service that answers never costs a file created, renamed or removed.
// The next start turns each unsettled batch into a spool file (ReadFirstSendLog) and removes the log.
//
// Records, appended to "inflight.log" (and "inflight.old.log" while the one before a rotation still has
// unsettled batches):
//   "+<id> <team bytes> <body bytes>\n" <team> <body>   a batch in its first send
//   "-<id>\n"                                              that batch is settled
// A record cut short by a kill ends the readable part of its log.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/unique_fd.h"

namespace ostrel {

class FirstSendLog {
 public:
  static constexpr const char* kName = "inflight.log";
  static constexpr const char* kOldName = "inflight.old.log";
  // Beyond this size the log starts again: emptied when nothing in it is unsettled, else moved aside as
  // the old log, removed once its last batch is settled (within a second or so: a batch is settled when
  // delivered or when its own spool file is written).
  static constexpr int64_t kRestartBytes = int64_t{4} << 20;

  // Starts an empty log in the open directory `dirFd` (which must outlive it).
  explicit FirstSendLog(int dirFd);
  FirstSendLog(const FirstSendLog&) = delete;
  FirstSendLog& operator=(const FirstSendLog&) = delete;

  // Appends `body`, a batch of `team`; returns its id, or 0 when the disk does not take it (the caller
  // then goes on without: nothing is logged here). Any thread.
  uint64_t Append(const std::string& team, std::string_view body);
  // The batch `id` needs the log no more. Any thread; 0 is ignored.
  void Settled(uint64_t id);

 private:
  bool writeRecord(int fd, int64_t& size, const std::vector<std::string_view>& parts);
  void restartLocked();

  const int dirFd;
  std::mutex mu;
  common::utils::UniqueFd current, old;  // guarded by mu
  int64_t currentSize = 0, oldSize = 0;   // guarded by mu
  uint64_t nextId = 1, currentFirstId = 1;  // guarded by mu; ids below currentFirstId are in the old log
  size_t currentOpen = 0, oldOpen = 0;    // guarded by mu; unsettled batches in each
};

// An unsettled batch read back from a log.
struct LoggedBatch {
  std::string team, body;
};
// The unsettled batches of the logs an earlier run left in `dirFd`, oldest first; the log files
// themselves are left in place (the caller removes them once their batches are safe).
std::vector<LoggedBatch> ReadFirstSendLog(int dirFd);

}  // namespace ostrel
