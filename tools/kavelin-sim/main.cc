#include <iostream>
#include <string>
#include <vector>

#include "tools/kavelin-sim/commands.h"

namespace {

constexpr const char* kUsage =
    "usage: kavelin-sim audio ...      set up and show the simulated audio devices\n"
    "       kavelin-sim bluetooth ...  set up and show the simulated Bluetooth controller\n"
    "       kavelin-sim defaults ...   read and write the preferences suite\n"
    "       kavelin-sim handover ...   show and edit the handover-mark file\n"
    "Run an area without further words for its commands.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  kavelin_sim::Words rest(words.data() + 1, words.size() - 1);
  const std::string& area = words.front();
  if (area == "audio") return kavelin_sim::audioCommand(rest);
  if (area == "bluetooth") return kavelin_sim::bluetoothCommand(rest);
  if (area == "defaults") return kavelin_sim::defaultsCommand(rest);
  if (area == "handover") return kavelin_sim::handoverCommand(rest);
  if (area == "explain") return kavelin_sim::explainCommand(rest);
  std::cerr << kUsage;
  return 2;
}
