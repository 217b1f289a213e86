#include <curl/curl.h>

#include <string>
#include <vector>

#include "common/utils/signals.h"
#include "ostrel/startup/remote_ostrel_command.h"

int main(int argc, char** argv) {
  // Before any thread exists: libcurl's global set-up is not thread-safe, and every thread must inherit
  // the blocked shutdown signals so that only the signal thread takes them.
  curl_global_init(CURL_GLOBAL_ALL);
  common::utils::InitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::RemoteOstrelCommand command;
  command.Run(args);
}
