#pragma once
#include <string>
#include <vector>

namespace ostrel {

// The whole start-up of the agent; Run never returns.
struct RemoteOstrelCommand {
  [[noreturn]] void Run(const std::vector<std::string>& args);
};

}  // namespace ostrel
