#include "guard/run_guard.h"

#include <memory>

#include "guard/bluetooth_restoration.h"
#include "guard/guard_state.h"
#include "guard/parent_watch.h"
#include "shared/decimal.h"
#include "shared/handover_marks.h"
#include "shared/mute_records.h"
#include "shared/output_restoration.h"
#include "shared/shared_preferences.h"

namespace kavelin {
namespace {

constexpr int kStatusNoParent = 64;
constexpr int kStatusDone = 0;
constexpr std::int32_t kInitPid = 1;

}  // namespace

std::optional<std::int32_t> parseParentPid(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3 || arguments[1] != "--parent") return std::nullopt;
  return parseProcessId(arguments[2]);
}

int runGuard(const std::vector<std::string>& arguments, const platform::Platform& platform) {
  GuardState state;

  detachFromParentGroup(platform.processes, platform.log);  // 1

  std::optional<std::int32_t> parentPid = parseParentPid(arguments);  // 2
  if (!parentPid) {
    platform.log.write("KavelinGuard: 親の pid がありません");
    return kStatusNoParent;
  }
  state.parentPid = *parentPid;

  pid_t ourParent = platform.processes.getppid();  // 3
  if (ourParent != state.parentPid && ourParent != kInitPid) {
    platform.log.write("KavelinGuard: Kavelin から動かされていないので、何もせずに終わります");
    return kStatusDone;
  }

  waitForParentExit(state.parentPid, platform.processes);                 // 4
  state.orderlyQuit = holdsQuitByte(readParentMessage(platform.processes));  // 5

  synchronizeSharedPreferences(platform.preferences);  // 6
  std::unique_ptr<SharedPreferences> preferences = openSharedPreferences(platform.preferences);  // 7
  if (!preferences) return kStatusDone;

  state.handoverPids = loadHandoverPids(platform.files);  // 8
  bool handedOver = parentHandedOver(state);

  bool anyRecords = !loadMuteRecords(*preferences).empty();  // 9
  if (!state.orderlyQuit && !handedOver && anyRecords) {      // 10
    platform.log.write("KavelinGuard: Kavelin が終わったので、消音を戻します");  // 11
    MuteRecords records = loadMuteRecords(*preferences);
    MuteRecords remaining = restoreOutputs(records, platform.audio, platform.log);  // 12
    saveMuteRecords(remaining, *preferences);                                       // 13
  }

  state.restoreBluetooth = decideBluetoothRestore(*preferences, state, platform.bluetooth, platform.processes);  // 14

  if (handedOver) {  // 15
    consumeHandoverMark(state.parentPid, state.handoverPids, platform.files, platform.processes, platform.log);
  }

  if (state.restoreBluetooth) {  // 16
    restoreBluetoothPower(*preferences, platform.bluetooth, platform.processes, platform.log);
  }

  synchronizeSharedPreferences(platform.preferences);  // 17
  return kStatusDone;                                  // 18
}

}  // namespace kavelin
