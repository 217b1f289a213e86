#include "common/ping/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/log/log.h"
#include "common/utils/unique_fd.h"
#include "common/utils/utils.h"

extern char** environ;

namespace common::ping {
namespace {

struct Pipe {
  utils::UniqueFd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The names that ended processes are reported with, as the service has always shown them.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

utils::Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return utils::OtherError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return utils::OtherError(text);
  }
  return utils::OtherError("exit status " + std::to_string(status));
}

utils::Error startError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos)
    return utils::OtherError("exec: \"" + program + "\": executable file not found in $PATH");
  return utils::OtherError("fork/exec " + program + ": " + utils::ErrnoText(err));
}

// Writes all of `data`, then closes the descriptor. SIGPIPE is blocked on this thread, so a tool that
// exits without reading its input gives EPIPE here instead of a signal to the agent.
void feedInput(int fd, std::string data) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the tool runs in a group of its own, so helpers it started go too
  ::kill(pid, SIGKILL);
}

}  // namespace

CommandResult RunCommand(const std::shared_ptr<utils::Context>& ctx, const std::vector<std::string>& argv,
                         const std::optional<std::string>& input) {
  CommandResult result;
  if (argv.empty()) {
    result.err = utils::OtherError("exec: no command");
    return result;
  }
  if (ctx && ctx->Cancelled()) {
    result.err = utils::MakeError(utils::ErrorKind::Canceled, "context canceled");
    return result;
  }

  Pipe out;
  if (!out.open()) {
    result.err = utils::OtherError("pipe: " + utils::ErrnoText(errno));
    return result;
  }
  Pipe in;
  bool feed = false;
  if (input) {
    if (in.open()) {
      feed = true;
    } else {
      common::log::Debug("Could not open the input pipe: ", utils::ErrnoText(errno));
    }
  }

  FileActions actions;
  if (feed) {
    posix_spawn_file_actions_adddup2(&actions.fa, in.read.Get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.fa, out.write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.fa, out.write.Get(), STDERR_FILENO);

  // The tool starts with a clean signal state whatever the agent blocks or ignores, in a process group
  // of its own so that cancelling the step can end everything it started.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions.fa, &attr.attr, args.data(), environ);
  if (rc != 0) {
    result.err = startError(argv[0], rc);
    return result;
  }
  out.write.Reset();
  in.read.Reset();

  std::jthread writer;
  if (feed) {
    writer = std::jthread(feedInput, in.write.Release(), *input);  // the writer owns it now
  }

  // Read until every writer of the pipe is gone, checking for cancellation between waits.
  bool killed = false;
  auto killedAt = std::chrono::steady_clock::now();
  char buf[4096];
  for (;;) {
    if (!killed && ctx && ctx->Cancelled()) {
      killGroup(pid);
      killed = true;
      killedAt = std::chrono::steady_clock::now();
    }
    // A helper that left the tool's group could keep the pipe open; stop reading soon after the kill.
    if (killed && std::chrono::steady_clock::now() - killedAt > std::chrono::seconds(1)) break;
    pollfd p{out.read.Get(), POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(out.read.Get(), buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
  }

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, (killed || !ctx) ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      result.err = utils::OtherError("wait: " + utils::ErrnoText(errno));
      return result;
    }
    // The output is closed but the tool has not ended yet: wait for it, still honouring cancellation.
    if (ctx && ctx->Cancelled()) {
      killGroup(pid);
      killed = true;
    } else {
      ctx->WaitCancelled(std::chrono::milliseconds(20));
    }
  }
  result.err = waitStatusError(status);
  return result;
}

}  // namespace common::ping
