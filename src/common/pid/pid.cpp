#include "common/pid/pid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log/log.h"
#include "common/utils/signals.h"
#include "common/utils/utils.h"

namespace common::pid {
namespace {

std::string pathError(const char* op, const std::string& path, int err) {
  return utils::PathErrorText(op, path, err);
}

}  // namespace

utils::Error WritePidFileAndNotify(const std::string& fileName, utils::WaitGroup& wg) {
  std::string id = std::to_string(getpid());
  struct stat st {};
  if (lstat(fileName.c_str(), &st) == 0) log::Fatalf("PID file %s already exists", fileName);

  // O_EXCL makes the existence check and the creation one step: a second agent racing us fails here.
  int fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) log::Fatalf("PID file %s already exists", fileName);
    utils::Error err = utils::OtherError(pathError("open", fileName, errno));
    log::Error("Error writing pidfile: ", err);
    return err;
  }
  // A signal before start-up is over ends the process without the watcher's help: the file goes then too.
  utils::AtStartupSignal([fileName] { unlink(fileName.c_str()); });
  ssize_t n = write(fd, id.data(), id.size());
  int writeErrno = errno;
  close(fd);
  if (n != static_cast<ssize_t>(id.size())) {
    utils::Error err = utils::OtherError(pathError("write", fileName, n < 0 ? writeErrno : EIO));
    log::Error("Error writing pidfile: ", err);
    unlink(fileName.c_str());
    return err;
  }
  log::Debugf("Wrote pid %s file to %s", id, fileName);

  auto channel = utils::NotifyShutdownSignals();
  // The caller raises wg only after we return; the watcher cannot lower it before the first signal, and
  // the signal cannot be taken before the caller's Add because start-up adds right after this call.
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
