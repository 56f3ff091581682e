#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/simulated_hardware.h"
#include "guard/run_guard.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before anything of ours is open, and the log before any other service: from then on a
  // log reader that has gone cannot end the process.
  platform::closeInheritedDescriptors();
  std::unique_ptr<platform::Log> log = platform::makeSystemLog();
  std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  // KAVELIN_SIMULATOR=1 chooses the simulated hardware; otherwise the desktop's own services.
  const char* simulator = std::getenv("KAVELIN_SIMULATOR");
  const bool simulated = simulator != nullptr && std::strcmp(simulator, "1") == 0;
  std::unique_ptr<platform::AudioObjects> audio =
      simulated ? sim::makeSimulatedAudioObjects(*files) : platform::makeSystemAudioObjects();
  // The simulated controller either way until BlueZ takes its place.
  std::unique_ptr<platform::Bluetooth> bluetooth = sim::makeSimulatedBluetooth(*files);
  platform::Platform services{*processes, *preferences, *audio, *files, *bluetooth, *log};

  std::vector<std::string> arguments(argv, argv + argc);
  return kavelin::runGuard(arguments, services);
}
