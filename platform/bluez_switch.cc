// The BlueZ library beside the guard: the framework that holds the Bluetooth switch on this
// platform, and the reader of the controller's state that the guard's Bluetooth service asks.
#include <cstdint>
#include <optional>
#include <type_traits>

#include "platform/bluetooth.h"
#include "platform/bluez.h"

// 1 with the default adapter's power state in `powerState` (1 on, 0 off); 0 when there is no
// controller.
extern "C" __attribute__((visibility("default"))) int KavelinBluezControllerPowerState(std::int32_t* powerState) {
  // Nothing may escape into a caller that knows only C.
  try {
    std::optional<platform::bluez::Adapter> adapter = platform::bluez::defaultAdapter();
    if (!adapter) return 0;
    *powerState = adapter->powered ? 1 : 0;
    return 1;
  } catch (...) {
    return 0;
  }
}

// 1 switches the default adapter on, 0 off; BlueZ's answer is not reported, as the framework's
// switch reports none.
extern "C" __attribute__((visibility("default"))) void IOBluetoothPreferenceSetControllerPowerState(int state) {
  if (state != 0 && state != 1) return;
  try {
    platform::bluez::setDefaultAdapterPowered(state == 1);
  } catch (...) {
  }
}

// The guard finds both by name and calls them through these types.
static_assert(std::is_same_v<decltype(&KavelinBluezControllerPowerState), platform::ControllerPowerStateReader>);
static_assert(std::is_same_v<decltype(&IOBluetoothPreferenceSetControllerPowerState), platform::ControllerPowerStateSetter>);
