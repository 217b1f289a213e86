#include <curl/curl.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "common/utils/signals.h"
#include "ostrel/startup/remote_ostrel_command.h"

int main(int argc, char** argv) {
  // Every step runs on a thread of its own and most threads live for one step. With an arena per
  // thread the heap grows with the number of threads that ever ran; one arena, with each thread's
  // small cache in front of it, keeps resident memory with the data that is alive. Set before any
  // thread exists, as the setting only applies to arenas made later.
  mallopt(M_ARENA_MAX, 1);
  // Before any thread exists: libcurl's global set-up is not thread-safe, and every thread must inherit
  // the blocked shutdown signals so that only the signal thread takes them.
  curl_global_init(CURL_GLOBAL_ALL);
  common::utils::InitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::RemoteOstrelCommand command;
  command.Run(args);
}
