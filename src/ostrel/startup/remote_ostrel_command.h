#pragma once
#include <string>
#include <vector>

#include "ostrel/startup/flags.h"
#include "ostrel/startup/options.h"

namespace ostrel {

// Defines every option of the agent on `flags`, bound to `options`, with its default and help text.
void DefineOptions(FlagSet& flags, Options& options);

// The whole start-up of the agent; Run never returns.
struct RemoteOstrelCommand {
  [[noreturn]] void Run(const std::vector<std::string>& args);
};

}  // namespace ostrel
