#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/processes.h"

// The simulated Bluetooth host controller of the Linux build. Its state is the document
// "bluetooth" of the simulated hardware ($XDG_STATE_HOME/kavelin-sim/bluetooth.json), shared by
// the guard, the stand-in switch library and kavelin-sim. Nothing runs in the background:
// events carry the moment at which they take effect, and whoever looks at the state applies
// the ones that have come due. Moments are wall-clock seconds since the epoch.
//
//   {
//     "present": true,                 // false (or no file at all): there is no controller
//     "powerState": 0,                 // 1 is on, any other integer off
//     "powerOffAt": 1800000002.5,      // a pending power-off
//     "powerOnAt": 1800000003.0,       // a switch-on under way
//     "disappearAt": 1800000010.0,     // the controller goes away then
//     "switchOnDelay": 0.5,            // seconds from a switch call with 1 to on; "never"
//     "switchCalls": [ { "at": 1800000002.6, "argument": 1 } ]
//   }
//
// Every key may be left out: "present" false, "powerState" 0, no pending events, a delay of 0,
// no calls. A document that is not such an object (a wrong type, a negative delay) cannot be
// read, and a controller whose state cannot be read is no controller.
namespace sim {

using platform::WallClock;

inline constexpr std::string_view kBluetoothDocument = "bluetooth";

struct SwitchCall {
  double at = 0;
  std::int64_t argument = 0;
  bool operator==(const SwitchCall&) const = default;
};

struct BluetoothSimState {
  bool present = false;
  std::int32_t powerState = 0;
  std::optional<double> powerOffAt;
  std::optional<double> powerOnAt;
  std::optional<double> disappearAt;
  std::optional<double> switchOnDelay = 0.0;  // none: a switch-on never takes effect
  std::vector<SwitchCall> switchCalls;
  bool operator==(const BluetoothSimState&) const = default;
};

double secondsSinceEpoch(WallClock::time_point moment);

std::optional<BluetoothSimState> bluetoothSimStateFromJson(const nlohmann::json& document);
nlohmann::json bluetoothSimStateJson(const BluetoothSimState& state);

// The state as it stands at `moment`: the events due by then applied in the order of
// their moments and dropped.
BluetoothSimState settledAt(BluetoothSimState state, double moment);

// What the system reports at `moment`: the controller's power state, or none.
std::optional<std::int32_t> controllerPowerStateAt(const BluetoothSimState& state, double moment);

// The stored state, not settled; none when there is no file or it cannot be read.
std::optional<BluetoothSimState> readBluetoothSimState(platform::Files& files);

// Settles the stored state (none stored: an absent controller) at the current moment, lets
// `change` edit it and stores it atomically under the document's lock. False when the
// stored document cannot be read (it is then left as it was) or cannot be written.
bool updateBluetoothSimState(platform::Files& files,
                             const std::function<void(BluetoothSimState& state, double now)>& change);

// What the switch function does with `argument`: records the call; with 1 the controller
// comes on after the switch-on delay (or never), with 0 it goes off at once. A controller
// that is not there records the call and nothing else.
void applySwitchCall(BluetoothSimState& state, int argument, double now);

}  // namespace sim
