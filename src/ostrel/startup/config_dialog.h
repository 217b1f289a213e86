#pragma once
// The first-run configuration display and the offer to save it as a configuration file.
#include <iostream>
#include <string>

#include "common/auth/line_reader.h"
#include "common/utils/error.h"
#include "ostrel/startup/options.h"

namespace ostrel {

// The configuration file's text for these options, one "name=value\n" line per setting. forDisplay masks
// the token (maskString) and shows every byte of the passphrase as "x"; the file gets the values in full.
std::string ConfigFileText(const Options& options, bool forDisplay);

// The display as one line of the JSON log: message "Current Configuration:", every setting a member of
// its own (numbers and switches as JSON numbers and booleans), masked as in the text display.
std::string ConfigDisplayJson(const Options& options);

// Writes the text to `path`, readable and writable by its owner only, replacing any file of that name
// atomically (temporary file in the same directory, then rename).
common::utils::Error WriteConfigFile(const std::string& path, const std::string& text);

// Shows the current configuration on `out` (with log-format=json as JSON log lines, the questions and
// the confirmation too, so that every line the agent writes is JSON); unless options.skipConfigfile asks whether to save it and
// where (answers from `lines`), writes the file and prints how to use it. A file that cannot be written
// is reported on `out` and start-up goes on. Start-up calls this only when no configuration file was used.
void ShowAndSaveConfig(const Options& options, common::auth::LineReader& lines, std::ostream& out = std::cout);

}  // namespace ostrel
