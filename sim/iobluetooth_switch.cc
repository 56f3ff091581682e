// Stands in for the framework's exported switch on Linux: it drives the simulated controller.
#include "sim/bluetooth_state.h"

extern "C" __attribute__((visibility("default"))) void IOBluetoothPreferenceSetControllerPowerState(int state) {
  // Nothing may escape into a caller that knows only C.
  try {
    sim::updateBluetoothSimState(
        [state](sim::BluetoothSimState& controller, double now) {
          sim::applySwitchCall(controller, state, now);
        });
  } catch (...) {
  }
}
