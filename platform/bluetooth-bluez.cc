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

  // Without the library, or without its reader, the controller is there but its state cannot
  // be read: it reads as not on, so that a recorded cut goes on to the switch, whose absence
  // the run then tells, and the cut stays recorded. Nothing recorded, nothing is told.
  std::unique_ptr<HostController> defaultController() override {
    ControllerPowerStateReader read = reader();
    if (read == nullptr) return std::make_unique<ReportedController>(kUnreadPowerState);
    std::int32_t powerState = 0;
    if (read(&powerState) != 1) return nullptr;
    return std::make_unique<ReportedController>(powerState);
  }

  std::string frameworkPath() override {
    if (libraryPath_) return *libraryPath_;
    // Beside the guard, in the build tree as in an install.
    std::optional<std::string> folder = executableFolder();
    if (!folder) return {};
    return *folder + "/" KAVELIN_BLUEZ_LIBRARY_NAME;
  }

  // An empty path would open the program itself. The framework here reads the controller as
  // well as switching it: a library without the reader is not it, since no switch it made
  // could be confirmed. Such a library stays loaded, as every library the guard opens: closing
  // it would drop what its own runtime holds.
  void* dlopen(const char* path, int mode) override { return openFramework(path, mode).library; }
  void* dlsym(void* handle, const char* symbol) override { return ::dlsym(handle, symbol); }

 private:
  // The library at `path` and its reader; neither when it cannot be opened or has no reader.
  struct Framework {
    void* library = nullptr;
    ControllerPowerStateReader reader = nullptr;
  };
  static Framework openFramework(const char* path, int mode) {
    if (path == nullptr || path[0] == '\0') return {};
    void* library = ::dlopen(path, mode);
    if (library == nullptr) return {};
    auto reader = reinterpret_cast<ControllerPowerStateReader>(::dlsym(library, kControllerPowerStateReaderName));
    if (reader == nullptr) return {};
    return {library, reader};
  }

  // Loaded on the first look and kept for the rest of the process, as the switch's handle is:
  // unloading would drop what the library's own runtime holds.
  ControllerPowerStateReader reader() {
    if (reader_ == nullptr) reader_ = openFramework(frameworkPath().c_str(), RTLD_NOW).reader;
    return reader_;
  }

  // Any state but 1 reads as off.
  static constexpr std::int32_t kUnreadPowerState = 0;

  std::optional<std::string> libraryPath_;
  ControllerPowerStateReader reader_ = nullptr;
};

}  // namespace

std::unique_ptr<Bluetooth> makeSystemBluetooth() { return std::make_unique<BluezBluetooth>(std::nullopt); }

std::unique_ptr<Bluetooth> makeSystemBluetooth(std::string libraryPath) {
  return std::make_unique<BluezBluetooth>(std::move(libraryPath));
}

}  // namespace platform
