#include <iostream>

#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {

int handoverCommand(Words) {
  std::cerr << "kavelin-sim handover: not built yet\n";
  return 2;
}

}  // namespace kavelin_sim
