#pragma once
// A plain-text dump of every live thread of the process with its current call stack, for "/pprof".
#include <sys/types.h>

#include <string>

namespace ostrel {

// One block per thread: "thread <tid> \"<name>\" [<state>]", a role note where known (`managerLoop` is
// the manager's loop thread), then one line per frame. Any thread; dumps are serialised.
std::string DumpThreads(pid_t managerLoop);

}  // namespace ostrel
