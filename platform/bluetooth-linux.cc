#include "platform/bluetooth.h"

namespace platform {

// Placeholder until the simulated controller lands: no controller, no framework.
namespace {
class LinuxBluetooth final : public Bluetooth {
 public:
  std::unique_ptr<HostController> defaultController() override { return nullptr; }
  std::string frameworkPath() override { return {}; }
  void* dlopen(const char*, int) override { return nullptr; }
  void* dlsym(void*, const char*) override { return nullptr; }
};
}  // namespace

std::unique_ptr<Bluetooth> makeSystemBluetooth() { return std::make_unique<LinuxBluetooth>(); }

}  // namespace platform
