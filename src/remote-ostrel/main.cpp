#include <string>
#include <vector>

#include "ostrel/remote_ostrel_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ostrel::RemoteOstrelCommand command;
  command.Run(args);
}
