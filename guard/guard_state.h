#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kavelin {

// The controller as the guard last read it; unavailable when there is no default controller.
enum class BluetoothPowerState { on, off, unavailable };

// The run's state: one per process, filled in as the steps go, never stored.
struct GuardState {
  std::int32_t parentPid = 0;
  bool orderlyQuit = false;
  std::vector<std::int32_t> handoverPids;
  bool bluetoothCut = false;
  BluetoothPowerState bluetoothPowerState = BluetoothPowerState::unavailable;
  bool restoreBluetooth = false;
};

// Whether another instance took the parent's state over: its pid is among the marks.
inline bool parentHandedOver(const GuardState& state) {
  return std::find(state.handoverPids.begin(), state.handoverPids.end(), state.parentPid) !=
         state.handoverPids.end();
}

}  // namespace kavelin
