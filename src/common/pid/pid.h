#pragma once
#include <string>

#include "common/utils/error.h"
#include "common/utils/wait_group.h"

namespace common::pid {

// Writes the process id (decimal, nothing else) into `fileName` and starts a watcher thread that deletes
// the file on the first shutdown signal, then lowers `wg`. The file is created exclusively: an existing
// file that names a running agent (or cannot be read) ends the process ("PID file %s already exists"), so
// two agents cannot both own it; a stale one (no process id, a process that has ended or runs another
// program) is replaced with a NOTICE.
// Returns the write error (and starts no watcher) when the file cannot be written. A started watcher
// counts itself in `wg` (raised by one before it starts, lowered when it has removed the file), so
// waiting on `wg` waits for the removal. A shutdown signal that ends the process during start-up
// (common/utils/signals.h) removes the file as well.
utils::Error WritePidFileAndNotify(const std::string& fileName, utils::WaitGroup& wg);

}  // namespace common::pid
