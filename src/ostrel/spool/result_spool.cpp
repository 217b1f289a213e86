/*
 * Books upload batches in the map `entries`, while their bodies lie in files, or in memory when a
 * write failed. Open locks the directory, takes in what an earlier run left, and then opens the
 * log of first sends. Add enters a batch as Sending; Delivered, Refused or Unreadable ends it, or
 * parking leaves it to TakeOldestParked, which makes it Sending again. These calls, FlushMemory
 * and the limits share `entries` and two byte counts under mu, while batch writes run outside it.
 * So an entry can vanish between two calls, and the calls that take a name allow for that.
 */
#include "ostrel/spool/result_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/utils/utils.h"
#include "ostrel/metrics/agent_metrics.h"
#include "ostrel/spool/spool_file.h"
#include "ostrel/spool/spool_name.h"

namespace ostrel {

namespace log = common::log;
using common::utils::Error;
using common::utils::ErrorKind;
using common::utils::MakeError;
using common::utils::Result;
using common::utils::UniqueFd;

namespace {

constexpr const char* kRejected = "rejected";
constexpr const char* kAside = "aside";

Error dirError(const std::string& op, const std::string& path, int err) {
  return MakeError(ErrorKind::File, common::utils::PathErrorText(op, path, err));
}

// O_NOFOLLOW makes the open fail on a symbolic link, so batches are never moved through a link to
// some other place.
UniqueFd openDir(int atFd, const std::string& name) {
  return UniqueFd(::openat(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

// The names in the directory, without "." and "..".
std::vector<std::string> listNames(int dirFd) {
  // The list is complete before it is returned, because takeStock renames and moves files while it
  // walks the names.
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and dirFd stays open. The
  // duplicate shares dirFd's read position, hence the rewind: without it a second listing would
  // start where the first ended. It shares the flock too, which closing the duplicate does not
  // release.
  const int fd = ::dup(dirFd);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// ".<batch name>.tmp" -> "<batch name>"; "" for any other name.
std::string batchNameOfTemp(const std::string& name) {
  // Six characters is the shortest possible form: ".a.tmp" has size 6, and substr(1, 6 - 5) gives
  // "a".
  if (name.size() < 6 || name[0] != '.' || name.substr(name.size() - 4) != ".tmp") return "";
  std::string batch = name.substr(1, name.size() - 5);
  return ParseSpoolFileName(batch) ? batch : "";
}

}  // namespace

Result<std::shared_ptr<ResultSpool>> ResultSpool::Open(const std::string& dir, const std::string& team,
                                                       SpoolLimits limits) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {nullptr, MakeError(ErrorKind::File, "mkdir " + dir + ": " + ec.message())};
  ::chmod(dir.c_str(), 0700);  // results may carry customers' data: the owner only
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return {nullptr, dirError("open", dir, errno)};
  // One agent per spool: a second one would resend the first one's batches while they are on their way
  // and take its half-written files for leftovers. The lock goes with the directory's descriptor, so it
  // ends with this spool or with the process, however it ends.
  if (::flock(dirFd.Get(), LOCK_EX | LOCK_NB) != 0) {
    // flock belongs to the open file description, so a second Open of the same directory within
    // this process ends up here as well.
    if (errno == EWOULDBLOCK)
      return {nullptr, MakeError(ErrorKind::File, dir + " is in use by another agent running on this host")};
    return {nullptr, dirError("lock", dir, errno)};
  }
  for (const char* sub : {kRejected, kAside}) {
    // EEXIST is the normal case after the first run. Should the name belong to something other
    // than a directory, O_DIRECTORY makes openDir fail just below.
    if (::mkdirat(dirFd.Get(), sub, 0700) != 0 && errno != EEXIST) return {nullptr, dirError("mkdir", dir + "/" + sub, errno)};
  }
  UniqueFd rejectedFd = openDir(dirFd.Get(), kRejected), asideFd = openDir(dirFd.Get(), kAside);
  if (!rejectedFd) return {nullptr, dirError("open", dir + "/" + kRejected, errno)};
  if (!asideFd) return {nullptr, dirError("open", dir + "/" + kAside, errno)};
  // The constructor is private, out of reach of std::make_shared, so the object is created with
  // new here.
  std::shared_ptr<ResultSpool> spool(
      new ResultSpool(dir, team, std::move(dirFd), std::move(rejectedFd), std::move(asideFd), limits));
  spool->takeStock();
  // Must come after takeStock, which reads and removes the old logs by name and moves unknown
  // files aside: a log opened earlier would be caught by that. The log borrows dirFd, which is
  // declared before firstSends and so outlives it.
  spool->firstSends = std::make_unique<FirstSendLog>(spool->dirFd.Get());
  return {std::move(spool), {}};
}

// `this->team` is needed for pendingName: plain `team` would be the parameter, already moved from.
// Members are initialised in the order of their declaration, so pendingName has to stay declared
// after team.
ResultSpool::ResultSpool(std::string dir, std::string team, UniqueFd dirFd, UniqueFd rejectedFd, UniqueFd asideFd,
                         SpoolLimits limits)
    : dir(std::move(dir)),
      team(std::move(team)),
      pendingName(PendingFileName(this->team)),
      dirFd(std::move(dirFd)),
      rejectedFd(std::move(rejectedFd)),
      asideFd(std::move(asideFd)),
      limits(limits) {}

// Works in two renames: a whole temporary file becomes the pending file, then the pending file
// gets a batch name. It makes no entry itself; takeStock lists the directory afterwards and finds
// the new name.
void ResultSpool::adoptPending() {
  if (!pendingName) return;
  const std::string temp = SpoolTempName(*pendingName);
  // A whole temporary file is newer than the pending file: only its rename was missing.
  if (::faccessat(dirFd.Get(), temp.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    auto [body, err] = ReadSpoolFile(dirFd.Get(), temp);
    if (!err) err = VerifyBatchBody(body);
    if (err) {
      // Only the broken temporary file goes. An older pending file beside it is still adopted
      // below.
      moveAside(temp, err.text);
    } else if (::renameat(dirFd.Get(), temp.c_str(), dirFd.Get(), pendingName->c_str()) != 0) {
      moveAside(temp, common::utils::ErrnoText(errno));
    }
  }
  if (::faccessat(dirFd.Get(), pendingName->c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) return;
  std::optional<std::string> batch;
  {
    std::lock_guard lock(mu);
    batch = SpoolFileName({common::utils::NowUnixNanos(), nextSeq, team});
    // The number wraps from 999999 to 0 and starts at 0 in each run; the creation time in the name
    // tells such batches apart.
    nextSeq = (nextSeq + 1) % 1000000;
  }
  // Checked like every other batch below: a file the agent did not write whole is set aside there.
  if (!batch || ::renameat(dirFd.Get(), pendingName->c_str(), dirFd.Get(), batch->c_str()) != 0) {
    // Without a batch name renameat was not called, so errno would say nothing about this case.
    moveAside(*pendingName, batch ? common::utils::ErrnoText(errno) : "the team id is too long for a file name");
    return;
  }
  log::Infof("Result spool: the results the batcher held when the agent last ended are kept as the batch %s", *batch);
}

// Matches logged batches with batch files by their whole body, writes those that have no file yet,
// then disposes of the logs.
void ResultSpool::adoptFirstSends() {
  std::vector<LoggedBatch> logged = ReadFirstSendLog(dirFd.Get());
  if (!logged.empty()) {
    // A kill between a batch's own file and the log's mark leaves it in both: the file is enough.
    std::set<std::string_view> unsettled;
    // The views point into `logged`. The erase_if below moves its elements, so this set must not
    // be used after it.
    for (const LoggedBatch& b : logged) unsettled.insert(b.body);
    std::set<std::string> filed;
    for (const std::string& name : listNames(dirFd.Get())) {
      if (!ParseSpoolFileName(name)) continue;
      auto [body, err] = ReadSpoolFile(dirFd.Get(), name);
      if (!err && unsettled.count(body)) filed.insert(std::move(body));
    }
    // Only `filed` is consulted here, since it owns its strings and does not depend on the
    // elements being moved.
    std::erase_if(logged, [&](const LoggedBatch& b) { return filed.count(b.body) > 0; });
  }
  std::vector<std::string> names;
  // These views also point into `logged`, which must stay unchanged until WriteDurably has
  // returned.
  std::vector<std::string_view> bodies;
  {
    std::lock_guard lock(mu);
    for (const LoggedBatch& b : logged) {
      // Checked like every other batch below, where another team's is set aside.
      auto name = SpoolFileName({common::utils::NowUnixNanos(), nextSeq, b.team});
      nextSeq = (nextSeq + 1) % 1000000;
      if (!name) continue;
      names.push_back(*name);
      bodies.push_back(b.body);
    }
  }
  bool kept = true;
  // One failed write is enough to clear `kept`: the logs then go to aside/ instead of being
  // deleted, while the batches that were written remain as files.
  for (const Error& err : WriteDurably(dirFd.Get(), names, bodies)) kept = kept && !err;
  // The logs go only after the batches are written. A crash in between leaves batches in both
  // places, and the next start filters them out by body.
  for (const char* log : {FirstSendLog::kOldName, FirstSendLog::kName}) {
    if (::faccessat(dirFd.Get(), log, F_OK, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kept) ::unlinkat(dirFd.Get(), log, 0);
    else moveAside(log, "its batches could not all be written as files of their own");
  }
  if (!names.empty())
    log::Infof("Result spool: kept %d batches that were in their first send when the agent last ended", names.size());
}

// Both adoptions run before the listing, so the files they create pass the same checks as the
// others and become entries in the same loop.
void ResultSpool::takeStock() {
  adoptFirstSends();  // older than the pending results, so sent before them
  adoptPending();
  for (const std::string& name : listNames(dirFd.Get())) {
    if (name == kRejected || name == kAside) continue;
    std::string batchName = name;
    const bool temp = name[0] == '.';
    if (temp) batchName = batchNameOfTemp(name);
    const auto parsed = ParseSpoolFileName(batchName);
    if (!parsed) {
      // This agent's own pending file has been dealt with by adoptPending, so a pending name met
      // here normally belongs to another team.
      const auto pendingTeam = ParsePendingFileName(name);
      moveAside(name, pendingTeam ? "pending results of the team " + *pendingTeam + ", not of this agent's team " + team
                                  : "not a batch of this agent");
      continue;
    }
    // Checked before the file is read: the name alone settles it.
    if (parsed->team != team) {
      moveAside(name, "a batch of the team " + parsed->team + ", not of this agent's team " + team);
      continue;
    }
    auto [body, readErr] = ReadSpoolFile(dirFd.Get(), name);
    if (readErr) {
      moveAside(name, readErr.text);
      continue;
    }
    if (Error bad = VerifyBatchBody(body)) {
      moveAside(name, bad.text);
      continue;
    }
    // A whole batch whose write was interrupted before its rename was never handed to a sender: it is
    // kept, not resent twice.
    if (temp) {
      if (::renameat(dirFd.Get(), name.c_str(), dirFd.Get(), batchName.c_str()) != 0) {
        moveAside(name, common::utils::ErrnoText(errno));
        continue;
      }
      log::Infof("Result spool: kept the batch %s whose write was interrupted", batchName);
    }
    // The defaults of Entry do the parking: state Parked, no failures, and a `due` at the clock's
    // epoch, so the batch can be taken at once. Failures and delays of an earlier run are not
    // carried over.
    Entry e;
    e.team = parsed->team;
    e.createdNanos = parsed->createdNanos;
    e.size = static_cast<int64_t>(body.size());
    std::lock_guard lock(mu);
    bytes += e.size;
    entries[batchName] = std::move(e);
  }
  ::fsync(dirFd.Get());
  int dropped = 0;
  {
    std::lock_guard lock(mu);
    dropped = dropOverLimitsLocked(common::utils::NowUnixNanos());
  }
  warnDropped(dropped);
  // `entries` is read without mu here: Open has not handed out the spool yet, so no other thread
  // knows it.
  if (!entries.empty()) log::Noticef("Result spool %s holds %d batches to send", dir, entries.size());
}

// Tries name, name.1, name.2 and so on. With "x" and "x.1" taken, the loop moves on to "x.2",
// finds it free and stops.
bool ResultSpool::moveInto(int toFd, const std::string& name) {
  std::string target = name;
  // Never over an earlier file of the same name: both are kept for the operator.
  for (int n = 1; n < 100 && ::faccessat(toFd, target.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n)
    target = name + "." + std::to_string(n);
  // Returns at once on failure, as both callers quote errno in their log line.
  if (::renameat(dirFd.Get(), name.c_str(), toFd, target.c_str()) != 0) return false;
  ::fsync(toFd);
  return true;
}

// Makes no change to `entries`, so a caller whose batch has an entry must erase it first, as
// Unreadable does. When the move fails the file stays in place and the next start comes across it
// again.
void ResultSpool::moveAside(const std::string& name, const std::string& why) {
  if (moveInto(asideFd.Get(), name)) {
    log::Warnf("Result spool: moved %q to %s/%s, it is never sent: %s", name, dir, kAside, why);
  } else {
    log::Warnf("Result spool: %q is never sent (%s), and could not be moved to %s/%s: %s", name, why, dir, kAside,
               common::utils::ErrnoText(errno));
  }
}

Result<std::string> ResultSpool::Add(const std::string& team, std::string_view body) {
  return Add(std::vector<std::string>{team}, std::vector<std::string_view>{body}).front();
}

std::vector<Result<std::string>> ResultSpool::Add(const std::vector<std::string>& teams,
                                                  const std::vector<std::string_view>& bodies) {
  // Only the names are made under mu. The durable write further down runs without it, so a slow
  // disk does not hold up the calls that settle or take other batches.
  std::vector<std::optional<std::string>> names(teams.size());
  {
    std::lock_guard lock(mu);
    const int64_t now = common::utils::NowUnixNanos();
    for (size_t i = 0; i < teams.size(); ++i) {
      names[i] = SpoolFileName({now, nextSeq, teams[i]});
      nextSeq = (nextSeq + 1) % 1000000;
    }
  }
  // These three hold only the batches that got a name, while `out` keeps one slot per input. With
  // three teams of which the second is too long, they have two elements each and out[1] carries
  // the error.
  std::vector<std::string> writable, writableTeams;
  std::vector<std::string_view> writableBodies;
  std::vector<Result<std::string>> out(teams.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i]) {
      out[i].err = MakeError(ErrorKind::Other, "the team id is too long for a file name");
      continue;
    }
    writable.push_back(*names[i]);
    writableTeams.push_back(teams[i]);
    writableBodies.push_back(bodies[i]);
    // Set before the write is tried, and kept if it fails: bookWrites then holds the body in
    // memory under this same name.
    out[i].value = *names[i];
  }
  bookWrites(writable, writableTeams, writableBodies, WriteDurably(dirFd.Get(), writable, writableBodies));
  return out;
}

uint64_t ResultSpool::LogFirstSend(const std::string& batchTeam, std::string_view body) {
  return firstSends ? firstSends->Append(batchTeam, body) : 0;
}

void ResultSpool::FirstSendSettled(uint64_t id) {
  if (firstSends) firstSends->Settled(id);
}

// Changes the entries, the counts and writeFailing in one hold of mu, and collects what is to be
// logged in locals, so that the logging and the counting of results happen after the lock is
// released.
void ResultSpool::bookWrites(const std::vector<std::string>& names, const std::vector<std::string>& teams,
                             const std::vector<std::string_view>& bodies, const std::vector<Error>& written) {
  Error failure;
  int dropped = 0;
  bool recovered = false, firstFailure = false;
  std::vector<std::shared_ptr<const std::string>> droppedFromMemory;
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < names.size(); ++i) {
      Entry e;
      e.team = teams[i];
      // The age is taken from the name, as takeStock does, so the limit runs on unchanged over a
      // restart. The parse result is dereferenced unchecked: each name must be one that
      // SpoolFileName made.
      e.createdNanos = ParseSpoolFileName(names[i])->createdNanos;
      e.size = static_cast<int64_t>(bodies[i].size());
      // Not the default Parked: the replay loop could otherwise take the batch while the caller is
      // still sending it.
      e.state = State::Sending;
      if (written[i]) {
        // The disk does not take it: held in memory until it does, or until the service has it.
        if (!failure) failure = written[i];
        // A copy, because `bodies` are views into memory of the caller.
        e.body = std::make_shared<const std::string>(bodies[i]);
        memoryBytes += e.size;
      } else {
        bytes += e.size;
      }
      entries[names[i]] = std::move(e);
    }
    // One failed write makes the whole group count as a failure, and an empty group says nothing
    // about the disk. Two failing calls followed by a good one give one ERROR and one NOTICE.
    if (failure) {
      firstFailure = !writeFailing;
      writeFailing = true;
    } else if (!names.empty()) {
      recovered = writeFailing;
      writeFailing = false;
    }
    // The age limit also removes batches held in memory, so it goes first and the memory bound
    // then drops no more than is still needed.
    dropped = dropOverLimitsLocked(common::utils::NowUnixNanos());
    droppedFromMemory = dropOverMemoryLocked();
  }
  if (firstFailure)
    log::Errorf("Result spool %s cannot be written, results are kept in memory only until it can: %s", dir, failure);
  if (recovered) log::Noticef("Result spool %s can be written again", dir);
  warnDropped(dropped);
  countDroppedFromMemory(droppedFromMemory);
}

// Has a mutex of its own, so writing the pending results does not block work on the entries.
Error ResultSpool::KeepPending(std::string_view body) {
  if (!pendingName) return MakeError(ErrorKind::Other, "the team id is too long for a file name");
  std::lock_guard lock(pendingMu);
  Error err = WriteQuickly(dirFd.Get(), *pendingName, body);
  // After a failed write the flag stays as it was, since an earlier pending file may still be
  // there to remove.
  if (!err) pendingOnDisk = true;
  return err;
}

void ResultSpool::ClearPending() {
  if (!pendingName) return;
  std::lock_guard lock(pendingMu);
  if (!pendingOnDisk) return;
  // With any error but ENOENT the flag stays set, and the next call tries again. It also starts
  // out set, so the first call of a run checks the disk once.
  if (::unlinkat(dirFd.Get(), pendingName->c_str(), 0) == 0 || errno == ENOENT) pendingOnDisk = false;
}

// Collects under mu, writes without it, then locks again to book the outcome. The shared pointers
// keep the bodies alive for the write even if their entries are erased meanwhile.
void ResultSpool::FlushMemory() {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<const std::string>> held;
  {
    std::lock_guard lock(mu);
    if (memoryBytes == 0) return;
    for (const auto& [name, e] : entries) {
      if (!e.body) continue;
      names.push_back(name);
      held.push_back(e.body);
    }
  }
  if (names.empty()) return;
  std::vector<std::string_view> bodies;
  for (const auto& b : held) bodies.push_back(*b);
  const std::vector<Error> written = WriteDurably(dirFd.Get(), names, bodies);
  bool recovered = false;
  std::vector<std::string> orphans;  // written, but delivered or dropped meanwhile
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < names.size(); ++i) {
      // Still not on disk: the entry keeps its body, and a later flush tries again.
      if (written[i]) continue;
      auto it = entries.find(names[i]);
      if (it == entries.end() || !it->second.body) {
        // The file of an entry that has gone must not stay: the next start would park it and send
        // the batch again.
        orphans.push_back(names[i]);
        continue;
      }
      // The body and both counts change in one hold of mu, because eraseLocked tells from the body
      // which count the size belongs to.
      it->second.body.reset();
      memoryBytes -= it->second.size;
      bytes += it->second.size;
      recovered = recovered || writeFailing;
      writeFailing = false;
    }
  }
  for (const auto& name : orphans) ::unlinkat(dirFd.Get(), name.c_str(), 0);
  if (recovered) log::Noticef("Result spool %s can be written again", dir);
}

size_t ResultSpool::ResultsInMemory() {
  // Only the pointers are collected under mu; the results are counted after it is released.
  std::vector<std::shared_ptr<const std::string>> held;
  {
    std::lock_guard lock(mu);
    for (const auto& [name, e] : entries)
      if (e.body) held.push_back(e.body);
  }
  size_t n = 0;
  for (const auto& b : held) n += BatchResultCount(*b);
  return n;
}

// Picks the count by whether a body is held, so the body must not be reset before this call.
// Returns the next entry, which lets the dropping loops go on after an erase.
ResultSpool::Entries::iterator ResultSpool::eraseLocked(Entries::iterator it) {
  (it->second.body ? memoryBytes : bytes) -= it->second.size;
  return entries.erase(it);
}

std::vector<std::shared_ptr<const std::string>> ResultSpool::dropOverMemoryLocked() {
  std::vector<std::shared_ptr<const std::string>> dropped;
  // With a bound of 64 MiB and held batches of 30, 30 and 10 MiB, oldest first, the first is
  // dropped, 40 MiB remain and the loop ends. Batches on disk are stepped over, as dropping them
  // would free no memory.
  for (auto it = entries.begin(); it != entries.end() && memoryBytes > limits.maxMemoryBytes;) {
    if (!it->second.body) {
      ++it;
      continue;
    }
    dropped.push_back(it->second.body);
    it = eraseLocked(it);
  }
  return dropped;
}

void ResultSpool::countDroppedFromMemory(const std::vector<std::shared_ptr<const std::string>>& bodies) {
  if (bodies.empty()) return;
  size_t results = 0;
  for (const auto& b : bodies) results += BatchResultCount(*b);
  Metrics().CountDroppedResults(results);
  {
    std::lock_guard lock(dropMu);
    droppedUnlogged += results;
    // One line for the first drop of a spell, then at most one a minute: a disk that stays full must
    // not flood the log, and every dropped result is still counted in a line.
    const auto now = std::chrono::steady_clock::now();
    // A default time point means that nothing was logged yet. With 5 results dropped at 0 s, 3 at
    // 20 s and 4 at 70 s, the first line says 5, the second drop only adds to droppedUnlogged, and
    // the line at 70 s says 7.
    if (droppedLoggedAt != std::chrono::steady_clock::time_point{} && now - droppedLoggedAt < std::chrono::minutes(1))
      return;
    droppedLoggedAt = now;
  }
  // Called after the scope above has released dropMu, which it locks itself; std::mutex cannot be
  // locked twice by one thread.
  logDroppedFromMemory();
}

void ResultSpool::logDroppedFromMemory() {
  size_t results = 0;
  {
    std::lock_guard lock(dropMu);
    // Read and cleared in one step under the lock, so that two callers never report the same
    // results; the later one finds 0 and logs nothing.
    results = std::exchange(droppedUnlogged, 0);
  }
  if (results == 0) return;
  log::Errorf("Result spool %s cannot be written and the results held in memory reached their bound of %d MiB: "
              "dropped the %d oldest results",
              dir, limits.maxMemoryBytes >> 20, results);
}

ResultSpool::~ResultSpool() { logDroppedFromMemory(); }

void ResultSpool::Delivered(const std::string& name) {
  {
    std::lock_guard lock(mu);
    auto it = entries.find(name);
    if (it == entries.end()) return;  // dropped by a limit meanwhile
    // Noted before the erase, which makes `it` invalid.
    const bool held = it->second.body != nullptr;
    eraseLocked(it);
    // Should FlushMemory be writing this batch right now, it finds the entry gone and removes the
    // file itself.
    if (held) return;  // never reached the disk
  }
  // No fsync: should the removal not survive a crash, the batch is only sent once more.
  if (::unlinkat(dirFd.Get(), name.c_str(), 0) != 0 && errno != ENOENT)
    log::Warnf("Result spool: cannot remove the delivered batch %s/%s: %s", dir, name, common::utils::ErrnoText(errno));
}

void ResultSpool::Refused(const std::string& name, int statusCode, const std::string& replyBody, ReplyLogged logged) {
  // The reply is quoted once: on this line, or on the queue's own ERROR line before it.
  const auto level = logged == ReplyLogged::Yes ? log::Level::Notice : log::Level::Error;
  // Either a NOTICE without the reply, or an ERROR that ends in ": " and the reply.
  const std::string reply = logged == ReplyLogged::Yes ? std::string() : ": " + replyBody;
  {
    std::lock_guard lock(mu);
    auto it = entries.find(name);
    if (it == entries.end()) return;
    const bool held = it->second.body != nullptr;
    eraseLocked(it);
    if (held) {
      log::Logf(level,
                  "Result batch %s was refused by the service with %d and is dropped: the result spool cannot be "
                  "written, so it was held in memory only%s",
                  name, statusCode, reply);
      return;
    }
  }
  if (moveInto(rejectedFd.Get(), name)) {
    log::Logf(level, "Result batch %s was refused by the service with %d and moved to %s/%s, it is not sent again%s",
                name, statusCode, dir, kRejected, reply);
  } else {
    // The file is deleted as a last resort: left in the directory, it would be parked by the next
    // start and sent again.
    log::Errorf("Result batch %s was refused by the service with %d and could not be moved to %s/%s (%s), it is "
                "removed%s",
                name, statusCode, dir, kRejected, common::utils::ErrnoText(errno), reply);
    ::unlinkat(dirFd.Get(), name.c_str(), 0);
  }
}

// The entry goes first, so the replay loop cannot pick the batch again even if its file cannot be
// moved.
void ResultSpool::Unreadable(const std::string& name, const std::string& why) {
  {
    std::lock_guard lock(mu);
    auto it = entries.find(name);
    if (it == entries.end()) return;
    eraseLocked(it);
  }
  moveAside(name, why);
}

// A negative delay marks a batch that is parked without a failed replay. A delay of 0 would count
// as a failure.
void ResultSpool::Park(const std::string& name) { ParkAfterFailure(name, std::chrono::milliseconds(-1)); }

void ResultSpool::ParkAfterFailure(const std::string& name, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu);
  auto it = entries.find(name);
  // The limits may drop a batch while it is being sent; there is nothing left to park then.
  if (it == entries.end()) return;
  it->second.state = State::Parked;
  // `due` is on the steady clock, so a change of the system time neither shortens nor stretches a
  // delay. The age limit uses wall time, because it has to span restarts.
  const auto now = std::chrono::steady_clock::now();
  if (delay.count() < 0) {
    it->second.due = now;
    return;
  }
  ++it->second.failures;
  it->second.due = now + delay;
}

std::optional<SpooledBatch> ResultSpool::TakeOldestParked() {
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // Among the due batches the oldest of those that failed least: a batch that failed goes behind the
  // ones that have not, so the replay moves past it.
  Entries::iterator pick = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const Entry& e = it->second;
    if (e.state != State::Parked || e.due > now) continue;
    // The strict comparison keeps the older of two equals: with A at 2 failures, B at 1 and C at
    // 1, all due, B is taken.
    if (pick == entries.end() || e.failures < pick->second.failures) pick = it;
    // No later entry can have fewer failures, and this one is the oldest with none, so the search
    // can end.
    if (e.failures == 0) break;
  }
  if (pick == entries.end()) return std::nullopt;
  // Marked under the same lock as the search, so two callers cannot get the same batch.
  pick->second.state = State::Sending;
  return SpooledBatch{pick->first, pick->second.team, pick->second.failures};
}

// The time may lie in the past, which means that a batch can be taken now. Batches being sent do
// not count.
std::optional<std::chrono::steady_clock::time_point> ResultSpool::NextParkedDue() {
  std::lock_guard lock(mu);
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [name, e] : entries)
    if (e.state == State::Parked && (!next || e.due < *next)) next = e.due;
  return next;
}

Result<std::string> ResultSpool::Read(const std::string& name) {
  {
    std::lock_guard lock(mu);
    auto it = entries.find(name);
    // Copied under mu, since the entry may be erased once it is released. FlushMemory writes the
    // file before it lets go of the body, so a flush under way leaves no moment when neither
    // exists.
    if (it != entries.end() && it->second.body) return {*it->second.body, {}};
  }
  return ReadSpoolFile(dirFd.Get(), name);
}

void ResultSpool::ApplyLimits() {
  int dropped = 0;
  {
    std::lock_guard lock(mu);
    dropped = dropOverLimitsLocked(common::utils::NowUnixNanos());
  }
  warnDropped(dropped);
}

// Covers batches being sent too; their sender later finds no entry, and Delivered or Park then
// does nothing.
int ResultSpool::dropOverLimitsLocked(int64_t nowNanos) {
  const int64_t maxAgeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.maxAge).count();
  int dropped = 0;
  // Oldest first: the age limit drops any batch, the byte limit only batches on disk.
  for (auto it = entries.begin(); it != entries.end();) {
    const bool tooOld = nowNanos - it->second.createdNanos > maxAgeNanos;
    // The entries behind this one are younger, so the walk can end. With maxBytes 100 and files of
    // 50, 40 and 30, the sum of 120 drops to 70 after the first, and the second ends the loop.
    if (!tooOld && bytes <= limits.maxBytes) break;
    // A batch in memory is not part of `bytes`, so dropping it would not bring the sum down.
    if (!tooOld && it->second.body) {
      ++it;
      continue;
    }
    if (!it->second.body) ::unlinkat(dirFd.Get(), it->first.c_str(), 0);
    it = eraseLocked(it);
    ++dropped;
  }
  return dropped;
}

void ResultSpool::warnDropped(int count) {
  if (count == 0) return;
  log::Warnf("Result spool %s is over its limits (%d bytes, %s): dropped the %d oldest batches", dir,
             limits.maxBytes, common::utils::DurationText(limits.maxAge), count);
}

size_t ResultSpool::ParkedCount() {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& [name, e] : entries) n += e.state == State::Parked;
  return n;
}

size_t ResultSpool::Count() {
  std::lock_guard lock(mu);
  return entries.size();
}

// Counts batch files only, whereas Count also includes the batches held in memory.
int64_t ResultSpool::Bytes() {
  std::lock_guard lock(mu);
  return bytes;
}

}  // namespace ostrel
