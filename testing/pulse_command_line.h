#pragma once

#include <string>
#include <vector>

// PulseAudio's command line (module-cli-protocol-unix), for the tests' sound servers and for the
// benchmarks' own: without GoogleTest, so that both can use it.
namespace testing_support {

struct PulseCommandsSent {
  bool carriedOut = false;  // every line was carried out
  std::string answer;       // what the command line said, for a message
};

// Sends the lines in one connection to the command line at `socketPath`. It answers a line that
// succeeds with nothing, so a listing of the clients follows them: once that comes, they have
// been carried out, and a line that failed has said so before it.
PulseCommandsSent sendPulseCommands(const std::string& socketPath, const std::vector<std::string>& lines);

}  // namespace testing_support
