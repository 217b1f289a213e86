#pragma once
// The result spool: upload batches kept on disk from before their first send until the service has them
// (in the log of first sends, then, when the service is slow to answer, one file per batch), so that an
// outage, a full upload queue, a stop, a kill or a crash loses no result.
//
// Each batch is in one of two states: being sent (by the upload queue or the replay loop), or parked,
// waiting for the replay loop. What the directory holds when the agent starts is parked. Delivery is at
// least once: a batch acknowledged just before a crash is sent again after the restart.
//
// Before its first send a batch is appended to the log of first sends (LogFirstSend, no sync): from then
// on a kill of the process loses nothing. Add writes it durably as a file of its own, against a crash of
// the system too, once the service has not acknowledged it in time.
//
// Layout of the directory (created 0700):
//   <name>.gz          a batch: exactly the gzip body that is uploaded (see spool_name.h for the name)
//   .<name>.tmp        a batch being written
//   inflight.log       batches in their first send (see first_send_log.h); a start makes files of those
//                      a killed run left unsettled
//   pending.<team>.gz  the results the batcher holds and has not cut into a batch yet, as one batch body
//                      (KeepPending); a start adopts it as a batch, so a killed run loses none of them
//   rejected/          batches the service refused with a final 4xx; never sent again
//   aside/             files found at start-up that are not whole batches of this agent; never sent
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/error.h"
#include "common/utils/unique_fd.h"
#include "ostrel/spool/first_send_log.h"

namespace ostrel {

struct SpoolLimits {
  int64_t maxBytes = int64_t{1} << 30;                       // 1 GiB of batch files
  std::chrono::seconds maxAge = std::chrono::hours(24 * 7);  // 7 days after spooling
  int64_t maxMemoryBytes = int64_t{64} << 20;                // batches the disk would not take, in memory
};

// One spooled batch, as the senders need it.
struct SpooledBatch {
  std::string name;  // file name in the spool directory
  std::string team;  // the team it is uploaded for
  int failures = 0;  // replays of it that failed so far
};

class ResultSpool {
 public:
  // Opens `dir` (creating it) and takes stock: batches of `team` left by an earlier run are parked;
  // leftovers of an interrupted write that hold a whole batch are kept; the pending results of `team`
  // an earlier run left become a batch of their own; every other file (another
  // team's batch, foreign, truncated, corrupt, not a regular file) is moved to aside/ with one WARN line
  // each, since this agent's token may only send its own team's results. Then applies the limits.
  // Fails when the directory cannot be created or opened, or while another spool (of this process or
  // another agent) has it open.
  static common::utils::Result<std::shared_ptr<ResultSpool>> Open(const std::string& dir, const std::string& team,
                                                                  SpoolLimits limits = {});

  ResultSpool(const ResultSpool&) = delete;
  ResultSpool& operator=(const ResultSpool&) = delete;
  // Logs the results dropped from memory that no line has counted yet.
  ~ResultSpool();

  // Writes `body` durably as a new batch of `team`, in the state "being sent", and applies the limits.
  // When the disk does not take it (full disk, unwritable directory; logged once until a write succeeds
  // again) the batch is held in memory under its name instead, within maxMemoryBytes (beyond it the
  // oldest held batches are dropped, with an ERROR counting their results), and goes to disk as soon
  // as the disk takes it (FlushMemory). Fails only when no name can be made for `team`. Any thread.
  common::utils::Result<std::string> Add(const std::string& team, std::string_view body);
  // Add for several batches of `team`s at once, sharing one directory fsync; one result per body.
  std::vector<common::utils::Result<std::string>> Add(const std::vector<std::string>& teams,
                                                      const std::vector<std::string_view>& bodies);

  // Appends `body`, a batch of `team` about to be sent the first time, to the log of first sends; its id
  // there, or 0 when the disk did not take it. Any thread.
  uint64_t LogFirstSend(const std::string& team, std::string_view body);
  // The batch `id` of the log was delivered, or Add has it: the next start need not send it. Any thread.
  void FirstSendSettled(uint64_t id);

  // Replaces the pending results of this spool's team with `body` (a whole batch body), without waiting
  // for the disk. A name holds the old body or the new one, never a part. One caller at a time.
  common::utils::Error KeepPending(std::string_view body);
  // No results are pending any more: the pending file is removed. One caller at a time.
  void ClearPending();

  // The service has the batch: its file is removed.
  void Delivered(const std::string& name);
  // Whether the refusal's reply has been logged at ERROR already (the upload queue logs every 4xx).
  enum class ReplyLogged { No, Yes };
  // The service refused the batch for good: its file moves to rejected/. One ERROR line tells of the
  // refusal: this one, or with ReplyLogged::Yes the queue's, and then where the batch went is a NOTICE.
  void Refused(const std::string& name, int statusCode, const std::string& replyBody,
               ReplyLogged logged = ReplyLogged::No);
  // The batch file cannot be read any more: it is dropped from the spool (moved aside when it still
  // exists) with a WARN line.
  void Unreadable(const std::string& name, const std::string& why);
  // Not delivered yet: the batch waits for the replay loop.
  void Park(const std::string& name);
  // A replay of the batch failed: it waits `delay` before its next one, and counts the failure.
  void ParkAfterFailure(const std::string& name, std::chrono::milliseconds delay);
  // The oldest parked batch whose delay is over, among those whose replays failed least, now "being
  // sent"; nothing when none is due. So a batch the service keeps failing never holds back the batches
  // after it.
  std::optional<SpooledBatch> TakeOldestParked();
  // When the next parked batch is due; nothing when none is parked.
  std::optional<std::chrono::steady_clock::time_point> NextParkedDue();
  // The body of a spooled batch.
  common::utils::Result<std::string> Read(const std::string& name);
  // Drops batches older than the age limit (one WARN counting them). The replay loop calls it now and then.
  void ApplyLimits();
  // Writes the batches held in memory to disk, when the disk takes them now. The replay loop calls it
  // before each try. Any thread.
  void FlushMemory();
  // Results in the batches held in memory: what a stop now would lose.
  size_t ResultsInMemory();

  size_t ParkedCount();
  size_t Count();
  int64_t Bytes();
  const std::string& Dir() const { return dir; }

 private:
  enum class State { Sending, Parked };
  struct Entry {
    std::string team;
    int64_t createdNanos = 0;
    int64_t size = 0;
    State state = State::Parked;
    std::shared_ptr<const std::string> body;  // set while the batch is held in memory, not on disk
    int failures = 0;                          // failed replays
    std::chrono::steady_clock::time_point due;  // while parked: not replayed before
  };
  using Entries = std::map<std::string, Entry>;

  ResultSpool(std::string dir, std::string team, common::utils::UniqueFd dirFd, common::utils::UniqueFd rejectedFd,
              common::utils::UniqueFd asideFd, SpoolLimits limits);
  void takeStock();
  // Turns the pending results an earlier run left into a batch of their own.
  void adoptPending();
  // Turns the batches an earlier run left unsettled in its log of first sends into batches of their own.
  void adoptFirstSends();
  // Books new batches of `teams` written as `names`: each on disk, or held in memory when its entry in
  // `written` is an error; a change of the disk's state is logged, then the limits are applied.
  void bookWrites(const std::vector<std::string>& names, const std::vector<std::string>& teams,
                  const std::vector<std::string_view>& bodies, const std::vector<common::utils::Error>& written);
  void moveAside(const std::string& name, const std::string& why);
  bool moveInto(int toFd, const std::string& name);
  // Drops the oldest entries while over a limit; returns how many. Caller holds mu.
  int dropOverLimitsLocked(int64_t nowNanos);
  void warnDropped(int count);
  // Forgets an entry and its bytes; its file, if any, is the caller's. Caller holds mu.
  Entries::iterator eraseLocked(Entries::iterator it);
  // Drops the oldest batches held in memory while over maxMemoryBytes; returns their bodies. Caller
  // holds mu.
  std::vector<std::shared_ptr<const std::string>> dropOverMemoryLocked();
  // Counts the results of batches dropped from memory, in the metric and (at most once a minute, and at
  // the end) in an ERROR line.
  void countDroppedFromMemory(const std::vector<std::shared_ptr<const std::string>>& bodies);
  void logDroppedFromMemory();

  const std::string dir;
  const std::string team;                // the agent's team: the only one whose batches are sent
  const std::optional<std::string> pendingName;
  const common::utils::UniqueFd dirFd, rejectedFd, asideFd;
  const SpoolLimits limits;

  std::mutex mu;
  Entries entries;                       // guarded by mu; by name, so oldest first
  int64_t bytes = 0;                     // guarded by mu; sum of the sizes of entries on disk
  int64_t memoryBytes = 0;               // guarded by mu; sum of the sizes of entries held in memory
  uint32_t nextSeq = 0;                  // guarded by mu
  bool writeFailing = false;             // guarded by mu; a failure was logged and no write succeeded since

  std::unique_ptr<FirstSendLog> firstSends;  // set once the start has taken stock

  std::mutex pendingMu;
  bool pendingOnDisk = true;  // guarded by pendingMu; the pending file may exist

  std::mutex dropMu;
  size_t droppedUnlogged = 0;  // guarded by dropMu; results dropped from memory since the last line
  std::chrono::steady_clock::time_point droppedLoggedAt;  // guarded by dropMu
};

}  // namespace ostrel
