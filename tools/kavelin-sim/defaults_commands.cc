#include <iostream>

#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {

int defaultsCommand(Words) {
  std::cerr << "kavelin-sim defaults: not built yet\n";
  return 2;
}

}  // namespace kavelin_sim
