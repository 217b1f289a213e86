#pragma once
#include <string>
#include <vector>

#include "ostrel/startup/flags.h"
#include "ostrel/startup/options.h"

namespace ostrel {

// Defines every option of the agent on `flags`, bound to `options`, with its default and help text.
void DefineOptions(FlagSet& flags, Options& options);

// The configuration file's text as one more argument list: each line one option, "--" in front.
std::vector<std::string> ConfigFileArguments(const std::string& text);

// Fills an empty token, team id and agent id from OSTREL_TOKEN, OSTREL_TEAM_ID and OSTREL_AGENT_ID.
void TakeIdentityFromEnvironment(Options& options);

// The whole start-up of the agent; Run never returns.
struct RemoteOstrelCommand {
  [[noreturn]] void Run(const std::vector<std::string>& args);
};

}  // namespace ostrel
