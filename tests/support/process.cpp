/*
 * Spawns a child with its input from /dev/null and its two output streams on pipes, which the
 * parent empties into strings. There is no reader thread: output moves when one of the waiting or
 * reading methods calls drain, so a child that writes a lot can block until the test calls one.
 * Wait reaps the child and stores the result; after that its pid is no longer used. One object is
 * meant for one thread, as nothing here locks.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the child; the copies made by dup2 below do not
  // carry the flag and survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken after `envStrings` is complete, since a growing vector would move the
  // strings and leave earlier pointers dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked or ignored signals, whatever the test process did.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set count for nothing unless these flags name them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(&child, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the pipes would never report end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd = outPipe[0];
  errFd = errPipe[0];
  // posix_spawnp returns the error number and need not set errno. A throwing constructor gets no
  // destructor call, so the read ends are closed here.
  if (rc != 0) {
    close(outFd);
    close(errFd);
    outFd = errFd = -1;
    child = -1;
    throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  if (child > 0 && !reaped) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to an unrelated process, hence the check.
  if (child > 0 && !reaped) kill(child, sig);
}

// Reads both pipes until a poll brings no new bytes. With `block` each poll waits up to 50 ms,
// otherwise it returns at once.
void Process::drain(bool block) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, block ? 50 : 0);
    if (n <= 0) return;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[8192];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(got));
        any = true;
      } else {
        // poll skips negative descriptors, so a pipe at end of file stops waking this loop while
        // the other is still read.
        fds[i].fd = -1;
      }
    }
    if (!any) return;
  }
}

std::string Process::OutSoFar() {
  drain(false);
  return out;
}

std::string Process::ErrSoFar() {
  drain(false);
  return err;
}

bool Process::waitFor(const std::string Process::*collected, const std::string& needle,
                      std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    drain(true);
    // The whole collected text is searched each round, so a needle that came earlier or was split
    // over two reads is found.
    if ((this->*collected).find(needle) != std::string::npos) return true;
  }
  return false;
}

bool Process::WaitForErr(const std::string& needle, std::chrono::milliseconds limit) {
  return waitFor(&Process::err, needle, limit);
}

bool Process::WaitForOut(const std::string& needle, std::chrono::milliseconds limit) {
  return waitFor(&Process::out, needle, limit);
}

ProcessResult Process::Wait(std::chrono::milliseconds limit) {
  // A second call hands back the stored result and ignores its limit.
  if (reaped) return result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // Draining comes before the exit check because a child blocked on a full pipe would never end.
    drain(true);
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      result.timedOut = true;
      break;
    }
  }
  reaped = true;
  // Read what is left: the pipes close once every holder of the write ends has gone.
  for (int i = 0; i < 40; ++i) {
    size_t before = out.size() + err.size();
    drain(true);
    if (out.size() + err.size() == before) break;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // The child may exit by itself between the last check and the kill, so a timed-out run could
  // otherwise show exit code 0.
  if (result.timedOut) result.exitCode = -1;
  result.out = out;
  result.err = err;
  return result;
}

ProcessResult RunProcess(std::vector<std::string> argv, std::chrono::milliseconds limit,
                         std::map<std::string, std::string> env, std::string cwd) {
  Process p(std::move(argv), std::move(env), std::move(cwd));
  return p.Wait(limit);
}

}  // namespace testsupport
