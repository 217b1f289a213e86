#pragma once
// Runs a program (the real agent binary, a peer server) as a child process with captured output.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;     // exit status, or -1 when killed by a signal / timed out
  int signal = 0;        // the signal that ended it, if any
  bool timedOut = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

// A started child; the destructor kills (SIGKILL) and reaps it if it still runs.
class Process {
 public:
  // argv[0] is the program (searched on PATH when it has no "/"). `env` entries are added to (or
  // replace in) the current environment. `cwd` empty: the current directory.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {}, std::string cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return child; }
  void Signal(int sig);
  // Waits up to `limit` for the child to end; on time-out kills it. Collects output either way.
  ProcessResult Wait(std::chrono::milliseconds limit);
  // Output collected so far (non-blocking read of what is available).
  std::string OutSoFar();
  std::string ErrSoFar();
  // Waits until `needle` appears in standard error (or output), up to `limit`.
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds limit);
  bool WaitForOut(const std::string& needle, std::chrono::milliseconds limit);

 private:
  void drain(bool block);
  // Drains until `needle` appears in the collected output `collected` points to, up to `limit`.
  bool waitFor(const std::string Process::*collected, const std::string& needle, std::chrono::milliseconds limit);
  pid_t child = -1;
  int outFd = -1, errFd = -1;
  std::string out, err;
  bool reaped = false;
  ProcessResult result;
};

// Runs to completion with a time limit.
ProcessResult RunProcess(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(20),
                         std::map<std::string, std::string> env = {}, std::string cwd = "");

}  // namespace testsupport
