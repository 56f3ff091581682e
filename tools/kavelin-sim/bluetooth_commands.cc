#include <iostream>

#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {

int bluetoothCommand(Words) {
  std::cerr << "kavelin-sim bluetooth: not built yet\n";
  return 2;
}

}  // namespace kavelin_sim
