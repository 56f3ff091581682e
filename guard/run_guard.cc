#include "guard/run_guard.h"

#include <exception>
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

// A step that cannot get memory (or meets any other failure the library reports by an
// exception) fails as a failed read or write does: what it would have read is not known,
// what it would have written stays as it was, and the run goes on to its end.
template <typename Result, typename Step>
Result orIfFailed(Result failed, Step step) noexcept {
  try {
    return step();
  } catch (const std::exception&) {
    return failed;
  }
}

template <typename Step>
void attempt(Step step) noexcept {
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace

std::optional<std::int32_t> parseParentPid(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3 || arguments[1] != "--parent") return std::nullopt;
  return parseProcessId(arguments[2]);
}

int runGuard(const std::vector<std::string>& arguments, const platform::Platform& platform) {
  GuardState state;

  attempt([&] { detachFromParentGroup(platform.processes, platform.log); });  // 1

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

  waitForParentExit(state.parentPid, platform.processes);  // 4
  // A message that cannot be read holds no quit byte, as when the read fails.
  state.orderlyQuit = orIfFailed(false, [&] { return holdsQuitByte(readParentMessage(platform.processes)); });  // 5

  attempt([&] { synchronizeSharedPreferences(platform.preferences); });  // 6
  std::unique_ptr<SharedPreferences> preferences =
      orIfFailed(std::unique_ptr<SharedPreferences>(), [&] { return openSharedPreferences(platform.preferences); });  // 7
  if (!preferences) return kStatusDone;

  state.handoverPids = orIfFailed(Pids{}, [&] { return loadHandoverPids(platform.files); });  // 8
  bool handedOver = parentHandedOver(state);

  bool anyRecords = orIfFailed(false, [&] { return !loadMuteRecords(*preferences).empty(); });  // 9
  if (!state.orderlyQuit && !handedOver && anyRecords) {                                        // 10
    // One step for the three: records that could not be read again, or whose restoration
    // failed half-way, are not saved, so they stay recorded as they were.
    attempt([&] {
      platform.log.write("KavelinGuard: Kavelin が終わったので、消音を戻します");  // 11
      MuteRecords records = loadMuteRecords(*preferences);
      MuteRecords remaining = restoreOutputs(records, platform.audio, platform.log);  // 12
      saveMuteRecords(remaining, *preferences);                                       // 13
    });
  }

  state.restoreBluetooth = orIfFailed(false, [&] {
    return decideBluetoothRestore(*preferences, state, platform.bluetooth, platform.processes);  // 14
  });

  if (handedOver) {  // 15
    attempt([&] {
      consumeHandoverMark(state.parentPid, state.handoverPids, platform.files, platform.processes, platform.log);
    });
  }

  if (state.restoreBluetooth) {  // 16
    attempt([&] { restoreBluetoothPower(*preferences, platform.bluetooth, platform.processes, platform.log); });
  }

  attempt([&] { synchronizeSharedPreferences(platform.preferences); });  // 17
  return kStatusDone;                                                    // 18
}

}  // namespace kavelin
