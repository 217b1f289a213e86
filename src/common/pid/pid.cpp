#include "common/pid/pid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <cstring>
#include <thread>

#include "common/log/log.h"
#include "common/utils/signals.h"
#include "common/utils/unique_fd.h"
#include "common/utils/utils.h"

namespace common::pid {
namespace {

std::string pathError(const char* op, const std::string& path, int err) {
  return utils::PathErrorText(op, path, err);
}

// The first bytes of a regular file, or none when it is something else or cannot be read.
std::optional<std::string> smallFile(const std::string& path) {
  const utils::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  char buf[64];
  ssize_t n = fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) ? read(fd.Get(), buf, sizeof buf) : -1;
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The executable a process runs, as its /proc entry names it; "" when that cannot be read.
std::string exeOf(const std::string& proc) {
  char buf[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  // An agent still running a binary that an upgrade replaced runs the same program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::string commOf(const std::string& proc) {
  auto comm = smallFile(proc + "/comm");
  return comm ? *comm : "";
}

// Why the PID file left at `fileName` belongs to no running agent, or none when it may: it holds no
// process id, names this very process (a restart that was given the same id), names a process that has
// ended, or one that runs another program. A process whose program cannot be told is taken as an agent,
// so that two agents never share the file.
std::optional<std::string> staleReason(const std::string& fileName) {
  auto content = smallFile(fileName);
  if (!content) return std::nullopt;
  const std::string& text = *content;
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return "it holds no process id";
  }
  long long id = std::stoll(text);
  if (id <= 0 || id > INT32_MAX) return "it holds no process id";
  const auto pid = static_cast<pid_t>(id);
  if (pid == getpid()) return "it names this process";
  if (kill(pid, 0) != 0 && errno == ESRCH) return "process " + text + " is not running";
  const std::string proc = "/proc/" + text;
  std::string theirs = exeOf(proc), ours = exeOf("/proc/self");
  if (!theirs.empty() && !ours.empty()) {
    if (theirs != ours) return "process " + text + " is not this program";
    return std::nullopt;
  }
  std::string theirComm = commOf(proc), ourComm = commOf("/proc/self");
  if (!theirComm.empty() && !ourComm.empty() && theirComm != ourComm) return "process " + text + " is not this program";
  return std::nullopt;
}

}  // namespace

utils::Error WritePidFileAndNotify(const std::string& fileName, utils::WaitGroup& wg) {
  std::string id = std::to_string(getpid());
  struct stat st {};
  if (lstat(fileName.c_str(), &st) == 0) {
    // A file left behind by an agent that could not remove it (killed, power cut) must not keep every
    // later start from coming up, under a service manager that restarts on failure least of all.
    auto stale = staleReason(fileName);
    if (!stale) log::Fatalf("PID file %s already exists", fileName);
    log::Noticef("Replacing stale PID file %s: %s", fileName, *stale);
    if (unlink(fileName.c_str()) != 0 && errno != ENOENT) log::Fatalf("PID file %s already exists", fileName);
  }

  // O_EXCL makes the existence check and the creation one step: a second agent racing us fails here.
  utils::UniqueFd fd(open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) log::Fatalf("PID file %s already exists", fileName);
    utils::Error err = utils::OtherError(pathError("open", fileName, errno));
    log::Error("Error writing pidfile: ", err);
    return err;
  }
  // A signal before start-up is over ends the process without the watcher's help: the file goes then too.
  utils::AtStartupSignal([fileName] { unlink(fileName.c_str()); });
  ssize_t n = write(fd.Get(), id.data(), id.size());
  int writeErrno = errno;
  fd.Reset();
  if (n != static_cast<ssize_t>(id.size())) {
    utils::Error err = utils::OtherError(pathError("write", fileName, n < 0 ? writeErrno : EIO));
    log::Error("Error writing pidfile: ", err);
    unlink(fileName.c_str());
    return err;
  }
  log::Debugf("Wrote pid %s file to %s", id, fileName);

  auto channel = utils::NotifyShutdownSignals();
  // Counted before it starts, so a wait on wg can never miss it. Detached: it lives until the shutdown
  // signal, and the wait on wg is its join point.
  wg.Add(1);
  std::thread([channel, fileName, &wg] {
    pthread_setname_np(pthread_self(), "pid-watcher");
    utils::DoneOnExit done{wg};
    int sig = channel->Pop();
    log::Infof("Shutting down after receiving %s", utils::SignalDescription(sig));
    struct stat s {};
    if (lstat(fileName.c_str(), &s) != 0) {
      log::Error("Unable to locate and delete PID file.");
      return;
    }
    if (unlink(fileName.c_str()) != 0) log::Errorf("Error when deleting PID file: %s", fileName);
  }).detach();
  return {};
}

}  // namespace common::pid
