// Stands in for the framework's exported switch on Linux: it drives the simulated controller.
#include "platform/bluetooth_sim.h"

extern "C" __attribute__((visibility("default"))) void IOBluetoothPreferenceSetControllerPowerState(int state) {
  // Nothing may escape into a caller that knows only C.
  try {
    platform::sim::updateBluetoothSimState(
        [state](platform::sim::BluetoothSimState& controller, double now) {
          platform::sim::applySwitchCall(controller, state, now);
        });
  } catch (...) {
  }
}
