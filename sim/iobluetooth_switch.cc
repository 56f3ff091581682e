// Stands in for the framework's exported switch on Linux: it drives the simulated controller.
#include <memory>

#include "platform/files.h"
#include "sim/bluetooth_state.h"

extern "C" __attribute__((visibility("default"))) void IOBluetoothPreferenceSetControllerPowerState(int state) {
  // Nothing may escape into a caller that knows only C.
  try {
    // A library entry point has no caller to hand it one.
    std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
    sim::updateBluetoothSimState(
        *files, [state](sim::BluetoothSimState& controller, double now) {
          sim::applySwitchCall(controller, state, now);
        });
  } catch (...) {
  }
}
