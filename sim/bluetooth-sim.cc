#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/bluetooth.h"
#include "sim/bluetooth_state.h"
#include "platform/files.h"

namespace platform {
namespace {

// The simulated controller as it stood when it was asked for.
class SimulatedController final : public HostController {
 public:
  explicit SimulatedController(std::int32_t powerState) : powerState_(powerState) {}
  std::int32_t powerState() override { return powerState_; }

 private:
  std::int32_t powerState_;
};

// The executable's folder: the library lies beside the guard, both in the build tree and in an
// install, wherever either was put.
std::optional<std::string> executableFolder() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return folderOf(std::string(buffer, static_cast<std::size_t>(length)));
}

class LinuxBluetooth final : public Bluetooth {
 public:
  explicit LinuxBluetooth(Files& files) : files_(files) {}

  std::unique_ptr<HostController> defaultController() override {
    std::optional<sim::BluetoothSimState> state = sim::readBluetoothSimState(files_);
    if (!state) return nullptr;
    std::optional<std::int32_t> powerState =
        sim::controllerPowerStateAt(*state, sim::secondsSinceEpoch(WallClock::now()));
    if (!powerState) return nullptr;
    return std::make_unique<SimulatedController>(*powerState);
  }

  std::string frameworkPath() override {
    std::optional<std::string> folder = executableFolder();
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

std::unique_ptr<Bluetooth> makeSystemBluetooth(Files& files) { return std::make_unique<LinuxBluetooth>(files); }

}  // namespace platform
