#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/simulated_hardware.h"
#include "guard/run_guard.h"
#include "platform/platform.h"

namespace {

int guardMain(int argc, char** argv) {
  std::unique_ptr<platform::Log> log = platform::makeSystemLog();
  std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files, log.get());
  // KAVELIN_SIMULATOR=1 chooses the simulated hardware, read once here; otherwise the desktop's
  // own services.
  const char* simulatorVariable = std::getenv("KAVELIN_SIMULATOR");
  const bool simulator = simulatorVariable != nullptr && std::string_view(simulatorVariable) == "1";
  std::unique_ptr<platform::AudioObjects> audio =
      simulator ? sim::makeSimulatedAudioObjects(*files) : platform::makeSystemAudioObjects({}, log.get());
  std::unique_ptr<platform::Bluetooth> bluetooth =
      simulator ? sim::makeSimulatedBluetooth(*files) : platform::makeSystemBluetooth();
  platform::Platform services{*processes, *preferences, *audio, *files, *bluetooth, *log};

  std::vector<std::string> arguments(argv, argv + argc);
  return kavelin::runGuard(arguments, services);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of ours is open, and the log before any other service: from then on a
  // log reader that has gone cannot end the process.
  platform::closeInheritedDescriptors();
  // The run keeps the failures of its own steps inside; without the memory to set it up
  // there is nothing it could do.
  try {
    return guardMain(argc, argv);
  } catch (const std::exception&) {
    return 0;
  }
}
