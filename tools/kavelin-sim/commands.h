#pragma once

#include <string_view>

#include "tools/kavelin-sim/cli.h"

// Each area of the tool takes the words after its name and gives the exit status (cli.h):
// its own help for --help, -h or help, and its commands' work otherwise.
namespace kavelin_sim {

struct Area {
  std::string_view name;
  std::string_view summary;  // one line for the tool's help
  int (*run)(Words words);
};

int audioCommand(Words words);
int bluetoothCommand(Words words);
int defaultsCommand(Words words);
int handoverCommand(Words words);
int explainCommand(Words words);

}  // namespace kavelin_sim
