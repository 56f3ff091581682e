/*
 * Decides whether Bluetooth has to be switched back on after the main application's end, and does
 * it. The decision combines the cut recorded in the preferences with the controller's present
 * state, and leaves both readings in the shared GuardState. The restoring step checks neither
 * again, so it belongs after a decision of true. It clears the record only once the controller
 * reports that it is on.
 */
#include "guard/bluetooth_restoration.h"

#include <dlfcn.h>

#include <memory>

namespace kavelin {
namespace {

constexpr const char* kSwitchNotFound = "KavelinGuard: Bluetooth を切り替える関数が見つかりません";
constexpr const char* kSwitchingOn = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";
constexpr const char* kDidNotComeOn = "KavelinGuard: Bluetooth がオンになりませんでした";

// The main application may have asked for a power-off that the controller has not carried
// out yet; switching on now would only be undone by it.
void waitForPendingPowerOff(GuardState& state, platform::Bluetooth& bluetooth, platform::Processes& processes) {
  platform::SteadyClock::time_point deadline = processes.now() + kPendingPowerOffWait;
  while (state.bluetoothPowerState == BluetoothPowerState::on) {
    // Giving up leaves the state at on, which makes the caller decide against restoring.
    if (!(processes.now() < deadline)) return;
    processes.usleep(kBluetoothPollInterval);
    state.bluetoothPowerState = readBluetoothPowerState(bluetooth);
  }
}

}  // namespace

BluetoothPowerState readBluetoothPowerState(platform::Bluetooth& bluetooth) {
  // The controller is fetched anew for each reading, so no handle is held between polls.
  std::unique_ptr<platform::HostController> controller = bluetooth.defaultController();
  if (!controller) return BluetoothPowerState::unavailable;
  return controller->powerState() == kControllerPoweredOn ? BluetoothPowerState::on : BluetoothPowerState::off;
}

bool decideBluetoothRestore(SharedPreferences& preferences, GuardState& state, platform::Bluetooth& bluetooth,
                            platform::Processes& processes) {
  // Both readings are stored before the early returns, so the state is filled in whatever the
  // decision.
  state.bluetoothCut = preferences.boolForKey(kBluetoothCutKey);
  state.bluetoothPowerState = readBluetoothPowerState(bluetooth);
  if (state.orderlyQuit) return false;
  if (parentHandedOver(state)) return false;
  if (state.bluetoothCut && state.bluetoothPowerState == BluetoothPowerState::on) {
    waitForPendingPowerOff(state, bluetooth, processes);
  }
  // An unavailable controller gives false, even when it vanished during the wait.
  return state.bluetoothCut && state.bluetoothPowerState == BluetoothPowerState::off;
}

void restoreBluetoothPower(SharedPreferences& preferences, platform::Bluetooth& bluetooth,
                           platform::Processes& processes, platform::Log& log) {
  // The handle stays open for the rest of the process: the switch may still be at work.
  void* framework = bluetooth.dlopen(bluetooth.frameworkPath().c_str(), RTLD_NOW);
  if (framework == nullptr) {
    log.write(kSwitchNotFound);
    return;
  }
  void* symbol = bluetooth.dlsym(framework, kSwitchFunctionName);
  if (symbol == nullptr) {
    log.write(kSwitchNotFound);
    return;
  }
  log.write(kSwitchingOn);
  platform::ControllerPowerStateSetter setControllerPowerState =
      reinterpret_cast<platform::ControllerPowerStateSetter>(symbol);
  // This call is only a request; the polling below finds out whether it worked.
  setControllerPowerState(1);

  platform::SteadyClock::time_point deadline = processes.now() + kConfirmationWait;
  for (;;) {
    // Reading before checking the deadline gives one more look after the last sleep, so a
    // controller that came on during it still counts.
    if (readBluetoothPowerState(bluetooth) == BluetoothPowerState::on) {
      // On a timeout this is not reached, and the record of the cut stays set.
      preferences.setBool(false, kBluetoothCutKey);
      return;
    }
    if (!(processes.now() < deadline)) {
      log.write(kDidNotComeOn);
      return;
    }
    processes.usleep(kBluetoothPollInterval);
  }
}

}  // namespace kavelin
