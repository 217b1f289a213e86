/*
 * Compares the name exactly, case included, and replaces the log's line composer only for JSON;
 * text relies on the composer already in place.
 */
#include "ostrel/startup/log_format.h"

#include <vector>

#include "common/log/log.h"
#include "common/utils/json_log_line.h"

namespace ostrel {

void SetLogFormat(const std::string& format) {
  if (format == "text") return;
  if (format == "json") {
    common::log::SetLineComposer(common::utils::JsonLogLine);
    return;
  }
  common::log::Fatal("Log format '" + format + "' is invalid, select from: ", std::vector<std::string>{"text", "json"});
}

}  // namespace ostrel
