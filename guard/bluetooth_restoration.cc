#include "guard/bluetooth_restoration.h"

#include "guard/guard_state.h"

namespace kavelin {

// Placeholders until Bluetooth restoration lands.
BluetoothPowerState readBluetoothPowerState(platform::Bluetooth&) { return BluetoothPowerState::unavailable; }
bool decideBluetoothRestore(SharedPreferences&, GuardState&, platform::Bluetooth&, platform::Processes&) {
  return false;
}
void restoreBluetoothPower(SharedPreferences&, platform::Bluetooth&, platform::Processes&, platform::Log&) {}

}  // namespace kavelin
