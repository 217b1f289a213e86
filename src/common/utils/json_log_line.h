#pragma once
// The agent's log lines as JSON objects, one a line, for log shippers (journald, Loki, Elasticsearch):
//   {"time":"2026-12-15T17:20:01.123Z","level":"ERROR","pid":812,"msg":"...","error":"..."}
// `msg` is the text line's message, character for character (so secrets are masked exactly as there);
// every value logged with a key (log::Field, errors) is a member of its own beside it.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/arg.h"

namespace common::utils {

// The line for a message logged now by this process; fits log::SetLineComposer.
std::string JsonLogLine(std::string_view level, std::string_view message, const std::vector<log::Arg>& values);

// The same for a given time and process id.
std::string JsonLogLineAt(std::chrono::system_clock::time_point at, long pid, std::string_view level,
                          std::string_view message, const std::vector<log::Arg>& values);

// RFC 3339 in UTC with milliseconds: "2026-12-15T17:20:01.123Z".
std::string Rfc3339Millis(std::chrono::system_clock::time_point at);

}  // namespace common::utils
