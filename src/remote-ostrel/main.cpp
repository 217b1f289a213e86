#include <curl/curl.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/utils/signals.h"
#include "ostrel/startup/remote_ostrel_command.h"

namespace {

// The cores this process may run on (its CPU set, as a container or systemd's CPUAffinity leaves it), at
// least two and at most sixteen: beyond that, more arenas cost memory and save no waiting.
int mallocArenas() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return std::clamp(cores, 2, 16);
}

}  // namespace

// libcurl's LDAP and RTMP back-ends link a second TLS library whose load-time constructor sets up its
// whole engine (its trust-module loader, CPU detection and tables): close to a megabyte of resident
// memory in every agent, for protocols a step never speaks. Defining this function is that library's
// documented way for a program to skip the set-up (its GNUTLS_SKIP_GLOBAL_INIT); a back-end that is ever
// used still initializes it explicitly before its first use.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) {
  // Every step runs on a thread of its own and most threads live for one step. With an arena per
  // thread the heap grows with the number of threads that ever ran; an arena per core the agent may run
  // on, with each thread's small cache in front of them, keeps resident memory with the data that is
  // alive while the step threads seldom wait for each other's lock: with two arenas on fifteen cores a
  // hundred steps at once spent half the agent's CPU in that wait. Set before any thread exists, as the
  // setting only applies to arenas made later.
  mallopt(M_ARENA_MAX, mallocArenas());
  // Before any thread exists: libcurl's global set-up is not thread-safe, and every thread must inherit
  // the blocked shutdown signals so that only the signal thread takes them.
  curl_global_init(CURL_GLOBAL_ALL);
  common::utils::InitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::RemoteOstrelCommand command;
  command.Run(args);
}
