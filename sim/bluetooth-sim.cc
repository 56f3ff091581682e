/*
 * Answers the platform's Bluetooth calls from the stored simulation state, and opens the switch
 * library with the system's own dynamic loader.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/bluetooth.h"
#include "sim/bluetooth_state.h"
#include "sim/simulated_hardware.h"
#include "platform/files.h"
#include "platform/processes.h"

namespace platform {
namespace {

class LinuxBluetooth final : public Bluetooth {
 public:
  explicit LinuxBluetooth(Files& files) : files_(files) {}

  // Reads the document anew on each call and works out which events have come due, without storing
  // the result. The controller handed out carries the power state of that moment, so a caller who
  // waits for a change has to ask for a new one.
  std::unique_ptr<HostController> defaultController() override {
    std::optional<sim::BluetoothSimState> state = sim::readBluetoothSimState(files_);
    if (!state) return nullptr;
    std::optional<std::int32_t> powerState =
        sim::controllerPowerStateAt(*state, sim::secondsSinceEpoch(WallClock::now()));
    if (!powerState) return nullptr;
    return std::make_unique<ReportedController>(*powerState);
  }

  std::string frameworkPath() override {
    // The library lies beside the guard, in the build tree as in an install.
    std::optional<std::string> folder = executableFolder();
    // The empty path given when the folder is unknown is one that dlopen below refuses, so the
    // failure surfaces there.
    if (!folder) return {};
    return *folder + "/" + KAVELIN_SWITCH_LIBRARY_FROM_BIN;
  }

  // An empty path would open the program itself.
  void* dlopen(const char* path, int mode) override {
    if (path == nullptr || path[0] == '\0') return nullptr;
    return ::dlopen(path, mode);
  }
  void* dlsym(void* handle, const char* symbol) override { return ::dlsym(handle, symbol); }

 private:
  Files& files_;
};

}  // namespace
}  // namespace platform

std::unique_ptr<platform::Bluetooth> sim::makeSimulatedBluetooth(platform::Files& files) {
  return std::make_unique<platform::LinuxBluetooth>(files);
}
