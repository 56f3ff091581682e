#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// A Bluetooth host controller as the system reports it at one moment.
class HostController {
 public:
  virtual ~HostController() = default;
  // 1 means powered on.
  virtual std::int32_t powerState() = 0;
};

// A controller that holds the power state it had when it was asked for: every implementation
// reads the state then, and no controller object is held between reads.
class ReportedController final : public HostController {
 public:
  explicit ReportedController(std::int32_t powerState) : powerState_(powerState) {}
  std::int32_t powerState() override { return powerState_; }

 private:
  std::int32_t powerState_;
};

// The framework's exported switch, found at run time.
using ControllerPowerStateSetter = void (*)(int);

class Bluetooth {
 public:
  virtual ~Bluetooth() = default;

  // The default host controller, asked for anew on each call; none when there is none.
  virtual std::unique_ptr<HostController> defaultController() = 0;
  // Where the framework holding the switch function lives on this platform: on macOS the
  // IOBluetooth framework's binary, here the simulator's stand-in library.
  virtual std::string frameworkPath() = 0;
  // As <dlfcn.h> has them: a handle or an address, or null.
  virtual void* dlopen(const char* path, int mode) = 0;
  virtual void* dlsym(void* handle, const char* symbol) = 0;
};

// The desktop's Bluetooth: BlueZ's default adapter on the system bus. The code that speaks to
// BlueZ, and the switch, live in the BlueZ library beside the guard, loaded when the controller
// is first asked for (so not while the guard waits for its parent). Without the library, or
// with one that lacks the reader, the controller reads as off and the framework cannot be
// opened; no bus, no BlueZ on it or no adapter is no controller. `libraryPath` names another
// place for the library.
std::unique_ptr<Bluetooth> makeSystemBluetooth();
std::unique_ptr<Bluetooth> makeSystemBluetooth(std::string libraryPath);

// The BlueZ library's reader: 1 with the controller's power state, or 0 for no controller.
using ControllerPowerStateReader = int (*)(std::int32_t* powerState);
inline constexpr const char* kControllerPowerStateReaderName = "KavelinBluezControllerPowerState";

}  // namespace platform
