#pragma once

#include <span>
#include <string>

// Each area of the tool takes the words after its name and gives the exit status:
// 0 on success, 1 when the command failed, 2 for a malformed command (after a usage line).
namespace kavelin_sim {

using Words = std::span<const std::string>;

int audioCommand(Words words);
int bluetoothCommand(Words words);
int defaultsCommand(Words words);
int handoverCommand(Words words);
int explainCommand(Words words);

}  // namespace kavelin_sim
