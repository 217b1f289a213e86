#include <curl/curl.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "common/utils/signals.h"
#include "ostrel/startup/remote_ostrel_command.h"

int main(int argc, char** argv) {
  // Every step runs on a thread of its own and most threads live for one step. With an arena per
  // thread the heap grows with the number of threads that ever ran; a fixed few, with each thread's
  // small cache in front of them, keep resident memory with the data that is alive. Two rather than
  // one: with one, the step threads spend about a tenth of the agent's CPU waiting for its lock, and a
  // second costs about a megabyte. Set before any thread exists, as the setting only applies to arenas
  // made later.
  mallopt(M_ARENA_MAX, 2);
  // Before any thread exists: libcurl's global set-up is not thread-safe, and every thread must inherit
  // the blocked shutdown signals so that only the signal thread takes them.
  curl_global_init(CURL_GLOBAL_ALL);
  common::utils::InitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::RemoteOstrelCommand command;
  command.Run(args);
}
