#include <dlfcn.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/bluetooth.h"
#include "platform/processes.h"

#ifndef KAVELIN_BLUEZ_LIBRARY_NAME
#error "KAVELIN_BLUEZ_LIBRARY_NAME must name the BlueZ library installed beside the guard"
#endif

namespace platform {
namespace {

class BluezBluetooth final : public Bluetooth {
 public:
  explicit BluezBluetooth(std::optional<std::string> libraryPath) : libraryPath_(std::move(libraryPath)) {}

  std::unique_ptr<HostController> defaultController() override {
    ControllerPowerStateReader read = reader();
    std::int32_t powerState = 0;
    if (read == nullptr || read(&powerState) != 1) return nullptr;
    return std::make_unique<ReportedController>(powerState);
  }

  std::string frameworkPath() override {
    if (libraryPath_) return *libraryPath_;
    // Beside the guard, in the build tree as in an install.
    std::optional<std::string> folder = executableFolder();
    if (!folder) return {};
    return *folder + "/" KAVELIN_BLUEZ_LIBRARY_NAME;
  }

  // An empty path would open the program itself.
  void* dlopen(const char* path, int mode) override {
    if (path == nullptr || path[0] == '\0') return nullptr;
    return ::dlopen(path, mode);
  }
  void* dlsym(void* handle, const char* symbol) override { return ::dlsym(handle, symbol); }

 private:
  // Loaded on the first look and kept for the rest of the process, as the switch's handle is:
  // unloading would drop what the library's own runtime holds.
  ControllerPowerStateReader reader() {
    if (reader_ == nullptr) {
      void* library = dlopen(frameworkPath().c_str(), RTLD_NOW);
      if (library != nullptr) reader_ = reinterpret_cast<ControllerPowerStateReader>(::dlsym(library, kControllerPowerStateReaderName));
    }
    return reader_;
  }

  std::optional<std::string> libraryPath_;
  ControllerPowerStateReader reader_ = nullptr;
};

}  // namespace

std::unique_ptr<Bluetooth> makeSystemBluetooth() { return std::make_unique<BluezBluetooth>(std::nullopt); }

std::unique_ptr<Bluetooth> makeSystemBluetooth(std::string libraryPath) {
  return std::make_unique<BluezBluetooth>(std::move(libraryPath));
}

}  // namespace platform
