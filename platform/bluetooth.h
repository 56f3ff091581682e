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

}  // namespace platform
