#pragma once
// The log's line format, chosen by the log-format option.
#include <string>

namespace ostrel {

// "text" keeps the text lines; "json" writes one JSON object per line from now on. Any other value ends
// start-up with a fatal line naming the choices. Called at start-up before other threads run.
void SetLogFormat(const std::string& format);

}  // namespace ostrel
