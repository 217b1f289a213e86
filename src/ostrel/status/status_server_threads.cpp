// Thread dump by signal: each thread is asked, one at a time, to record its own call stack with
// backtrace(3) from a signal handler; the dumping thread then symbolises and demangles the frames.
// Written by hand because no library here walks other threads' stacks in-process.
#include "ostrel/status/status_server_threads.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>


namespace ostrel {

namespace {

constexpr int kMaxFrames = 64;

// The one capture in flight, written by the signalled thread and read by the dumper.
struct Capture {
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  std::atomic<int> depth{0};
  std::atomic<bool> done{false};
};
Capture capture;

int dumpSignal() { return SIGRTMIN + 7; }

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void onDumpSignal(int) {
  const int saved = errno;
  if (capture.target.load() == currentTid() && !capture.done.load()) {
    capture.depth.store(backtrace(capture.frames, kMaxFrames));
    capture.done.store(true);
  }
  errno = saved;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder on first use, which may allocate: do that here, not in the handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = onDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(dumpSignal(), &sa, nullptr);
  });
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of /proc/<pid>/task/<tid>/stat: after the ")" that ends the name.
std::string threadState(pid_t tid) {
  std::string stat = readFirstLine("/proc/self/task/" + std::to_string(tid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "?";
  switch (stat[close + 2]) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk wait";
    case 'T':
    case 't':
      return "stopped";
    case 'Z':
      return "zombie";
    default:
      return std::string(1, stat[close + 2]);
  }
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// "binary(_ZN3foo3barEv+0x1a) [0x...]" -> "foo::bar()+0x1a  (binary)".
std::string frameText(const char* symbol) {
  std::string s(symbol);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  std::string module = s.substr(0, open);
  std::string addr = s.substr(close + 1);
  if (plus == std::string::npos || plus > close || plus == open + 1) {
    return "?? " + s.substr(open + 1, close - open - 1) + addr + "  (" + module + ")";
  }
  std::string mangled = s.substr(open + 1, plus - open - 1);
  std::string offset = s.substr(plus, close - plus);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name + offset + "  (" + module + ")";
}

void appendFrames(std::ostringstream& out, void* const* frames, int depth) {
  if (depth <= 0) {
    out << "    (no stack recorded)\n";
    return;
  }
  char** symbols = backtrace_symbols(frames, depth);
  for (int i = 0; i < depth; ++i) {
    out << "    #" << i << " " << (symbols ? frameText(symbols[i]) : "??") << "\n";
  }
  std::free(symbols);
}

}  // namespace

std::string DumpThreads(pid_t managerLoop) {
  static std::mutex dumpMu;
  std::lock_guard lock(dumpMu);
  installHandler();

  const pid_t self = currentTid();
  const auto tids = listThreads();
  std::ostringstream out;
  out << "threads: " << tids.size() << "\n\n";
  for (pid_t tid : tids) {
    const std::string name = readFirstLine("/proc/self/task/" + std::to_string(tid) + "/comm");
    out << "thread " << tid << " \"" << name << "\" [" << threadState(tid) << "]";
    if (tid == managerLoop) out << " manager loop";
    if (tid == self) out << " (this dump)";
    out << "\n";

    if (tid == self) {
      void* frames[kMaxFrames];
      appendFrames(out, frames, backtrace(frames, kMaxFrames));
    } else {
      capture.done.store(false);
      capture.depth.store(0);
      capture.target.store(tid);
      bool got = false;
      if (syscall(SYS_tgkill, getpid(), tid, dumpSignal()) == 0) {
        // Bounded wait: a thread that blocks the signal or has just ended is reported without a stack.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (!(got = capture.done.load()) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      capture.target.store(0);
      if (got) {
        appendFrames(out, capture.frames, capture.depth.load());
      } else {
        out << "    (stack unavailable: the thread did not answer)\n";
      }
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace ostrel
