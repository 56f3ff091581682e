#include <iostream>

#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {

int audioCommand(Words) {
  std::cerr << "kavelin-sim audio: not built yet\n";
  return 2;
}

}  // namespace kavelin_sim
