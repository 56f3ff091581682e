#pragma once

#include <chrono>

#include <sys/types.h>

#include "guard/guard_state.h"
#include "platform/bluetooth.h"
#include "platform/log.h"
#include "platform/processes.h"
#include "shared/shared_preferences.h"

namespace kavelin {

// The controller's powerState that means powered on.
inline constexpr std::int32_t kControllerPoweredOn = 1;
inline constexpr std::chrono::seconds kPendingPowerOffWait{6};
inline constexpr std::chrono::seconds kConfirmationWait{5};
inline constexpr useconds_t kBluetoothPollInterval = 250000;
inline constexpr const char* kSwitchFunctionName = "IOBluetoothPreferenceSetControllerPowerState";

// The default controller's state, asked for anew.
BluetoothPowerState readBluetoothPowerState(platform::Bluetooth& bluetooth);

// Whether Bluetooth must be switched back on. Reads the cut flag and the controller into
// `state` on every call, then, unless the parent quit in order or was handed over, waits up
// to 6 s for a pending power-off.
bool decideBluetoothRestore(SharedPreferences& preferences, GuardState& state, platform::Bluetooth& bluetooth,
                            platform::Processes& processes);

// Switches the controller on and clears the cut flag once it reports on (within 5 s).
void restoreBluetoothPower(SharedPreferences& preferences, platform::Bluetooth& bluetooth,
                           platform::Processes& processes, platform::Log& log);

}  // namespace kavelin
