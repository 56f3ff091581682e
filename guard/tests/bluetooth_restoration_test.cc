/*
 * Runs the decision to restore Bluetooth and the switching-on itself against fakes that record
 * calls, sleeps and the time of controller reads. The controller's behaviour is scripted and the
 * cut flag stored first, then a step runs, then the recorded traces are compared. Since the waits
 * read the fake processes' clock, 5 s and 6 s deadlines can be checked to the exact poll. Tests
 * that loop over a whole step build a fresh Rig per case, so no clock, call list or flag carries
 * over; the others use the fixture's own Rig, where decide() and restore() share state as in a
 * guard run.
 */
#include "guard/bluetooth_restoration.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "guard/guard_state.h"
#include "testing/fake_platform.h"

namespace kavelin {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr const char* kNotFound = "KavelinGuard: Bluetooth を切り替える関数が見つかりません";
constexpr const char* kSwitchingOn = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";
constexpr const char* kDidNotComeOn = "KavelinGuard: Bluetooth がオンになりませんでした";
// Must differ from 7 and 9, the pids that stand for other instances in the handover cases.
constexpr std::int32_t kParent = 500;
constexpr std::optional<std::int32_t> kNoController = std::nullopt;

// The fakes of one run of the Bluetooth steps, with the cut flag stored as given; the steps
// get the suite as the run opened it.
struct Rig : fakes::FakePlatform {
  // With no value the key stays absent, which is a different case from a stored false. The parent
  // pid has to be set because the handover check looks for it among the marks.
  explicit Rig(std::optional<bool> cut) {
    if (cut) suite.values["KavelinBluetoothCut"] = *cut;
    state.parentPid = kParent;
  }

  // Taken before any step can sleep, so expected times can be written as offsets from it. The
  // suite reference below must stay declared ahead of the defaults, which are built from it.
  const platform::SteadyClock::time_point start = processes.clock;
  fakes::FakeSuite& suite = preferences.suite;
  fakes::FakeUserDefaults defaults{suite};
  GuardState state;
};

class BluetoothRestoration : public ::testing::Test, protected Rig {
 protected:
  BluetoothRestoration() : Rig(std::nullopt) {}

  void storeCut(bool value) { suite.values["KavelinBluetoothCut"] = value; }
  bool decide() { return decideBluetoothRestore(defaults, state, bluetooth, processes); }
  void restore() { restoreBluetoothPower(defaults, bluetooth, processes, log); }
  // An absent key counts as not stored, so this alone cannot tell a cleared flag from one that was
  // never set.
  bool cutStored() const {
    auto found = suite.values.find("KavelinBluetoothCut");
    return found != suite.values.end() && std::get<bool>(found->second);
  }
};

TEST_F(BluetoothRestoration, ReadsTheControllerAnewEachTime) {
  const struct {
    std::optional<std::int32_t> powerState;
    BluetoothPowerState expected;
  } cases[] = {
      {1, BluetoothPowerState::on},
      {0, BluetoothPowerState::off},
      {2, BluetoothPowerState::off},  // any value but 1 is off
      {-1, BluetoothPowerState::off},
      {kNoController, BluetoothPowerState::unavailable},
  };
  for (const auto& c : cases) {
    bluetooth.always(c.powerState);
    // A missing controller is printed as -99 on failure, a number none of the cases uses.
    EXPECT_EQ(readBluetoothPowerState(bluetooth), c.expected) << c.powerState.value_or(-99);
  }
  // Five cases must give five calls: one query per read, with no answer kept from the read before.
  EXPECT_EQ(bluetooth.calls.size(), std::size(cases));
}

// Each row combines how the parent ended, the stored flag and a controller that stays the same
// throughout. A wait happens in just one row: cut, not quit, not handed over and still on. There
// the 6 s limit at 250 ms a poll gives 24 polls before the answer is false.
TEST_F(BluetoothRestoration, DecisionTable) {
  const struct {
    const char* name;
    bool orderlyQuit;
    std::vector<std::int32_t> handoverPids;
    std::optional<bool> cut;  // none: key absent
    std::optional<std::int32_t> controller;
    bool expected;
    BluetoothPowerState stateAfter;
    // The expected number of sleeps; 0 means the answer came from the first reading alone.
    std::size_t polls;
  } cases[] = {
      {"orderly quit, off", true, {}, true, 0, false, BluetoothPowerState::off, 0},
      {"orderly quit, on: no wait", true, {}, true, 1, false, BluetoothPowerState::on, 0},
      {"handed over", false, {7, kParent, 9}, true, 0, false, BluetoothPowerState::off, 0},
      {"handed over, on: no wait", false, {kParent}, true, 1, false, BluetoothPowerState::on, 0},
      {"other pids only", false, {7, 9}, true, 0, true, BluetoothPowerState::off, 0},
      {"flag absent", false, {}, std::nullopt, 0, false, BluetoothPowerState::off, 0},
      {"flag false", false, {}, false, 0, false, BluetoothPowerState::off, 0},
      {"flag false, on: no wait", false, {}, false, 1, false, BluetoothPowerState::on, 0},
      {"cut and off", false, {}, true, 0, true, BluetoothPowerState::off, 0},
      {"cut, power state 2 is off", false, {}, true, 2, true, BluetoothPowerState::off, 0},
      {"cut, on to the deadline", false, {}, true, 1, false, BluetoothPowerState::on, 24},
      {"cut, no controller", false, {}, true, kNoController, false, BluetoothPowerState::unavailable, 0},
      {"quit, no controller", true, {}, false, kNoController, false, BluetoothPowerState::unavailable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.cut);
    rig.bluetooth.always(c.controller);
    rig.state.orderlyQuit = c.orderlyQuit;
    rig.state.handoverPids = c.handoverPids;

    EXPECT_EQ(decideBluetoothRestore(rig.defaults, rig.state, rig.bluetooth, rig.processes), c.expected);
    // Filled in even when an orderly quit or a handover already settles the answer; an absent key
    // reads as false.
    EXPECT_EQ(rig.state.bluetoothCut, c.cut.value_or(false));
    EXPECT_EQ(rig.state.bluetoothPowerState, c.stateAfter);
    EXPECT_EQ(rig.processes.usleeps.size(), c.polls);
    // The flag and the controller are read on every call, before any test.
    EXPECT_EQ(rig.suite.calls, Strings{"boolForKey:KavelinBluetoothCut"});
    // One reading at the start and one after each poll: 25 for the row that waits to the deadline,
    // 1 for the rest.
    EXPECT_EQ(rig.bluetooth.calls.size(), c.polls + 1);
    EXPECT_TRUE(rig.bluetooth.switchCalls.empty());
  }
}

// The controller starts on and changes part-way through the wait. A change at 2 s is seen by the
// eighth poll (8 × 250 ms). The 24th poll lands on 6 s exactly and its reading still counts, while
// a change 1 ms later is missed because no 25th poll follows. A controller that disappears at 1 s
// ends the wait after 4 polls with a negative answer, since there is nothing left to switch on.
TEST_F(BluetoothRestoration, PendingPowerOffWaitTable) {
  const struct {
    const char* name;
    platform::SteadyClock::duration changeAt;
    std::optional<std::int32_t> changeTo;
    bool expected;
    BluetoothPowerState stateAfter;
    std::size_t polls;
  } cases[] = {
      {"turns off after 2 s", 2s, 0, true, BluetoothPowerState::off, 8},
      {"turns off right at the deadline", 6s, 0, true, BluetoothPowerState::off, 24},
      {"turns off just after the deadline", 6s + 1ms, 0, false, BluetoothPowerState::on, 24},
      {"disappears", 1s, kNoController, false, BluetoothPowerState::unavailable, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(true);
    rig.bluetooth.always(1);
    rig.bluetooth.from(c.changeAt, c.changeTo);

    EXPECT_EQ(decideBluetoothRestore(rig.defaults, rig.state, rig.bluetooth, rig.processes), c.expected);
    EXPECT_EQ(rig.state.bluetoothPowerState, c.stateAfter);
    EXPECT_EQ(rig.processes.usleeps, std::vector<useconds_t>(c.polls, 250000));
    // One read at the start, then one after each poll: the first a poll interval in.
    ASSERT_EQ(rig.bluetooth.reads.size(), c.polls + 1);
    EXPECT_EQ(rig.bluetooth.reads.front(), rig.start);
    if (c.polls > 0) {
      EXPECT_EQ(rig.bluetooth.reads[1], rig.start + 250ms);
    }
    // The last reading is taken at the time the wait ends, so no sleep follows the reading that
    // settles it.
    EXPECT_EQ(rig.bluetooth.reads.back(), rig.processes.clock);
    EXPECT_TRUE(rig.bluetooth.switchCalls.empty());
    // Deciding must not write the flag; clearing it belongs to the switching step, once the
    // controller reports on.
    EXPECT_EQ(std::count(rig.suite.calls.begin(), rig.suite.calls.end(), "setBool:KavelinBluetoothCut"), 0);
  }
}

// Joins both steps on one state, as runGuard does. The eighth poll reads off at 2 s, and the
// switch must be called at that same instant, with no further sleep between decision and action.
TEST_F(BluetoothRestoration, SwitchFollowsTheFirstReadOfOff) {
  storeCut(true);
  bluetooth.always(1);
  bluetooth.from(2s, 0);

  ASSERT_TRUE(decide());
  restore();

  ASSERT_EQ(bluetooth.switchCalls.size(), 1u);
  EXPECT_EQ(bluetooth.switchCalls[0].at, start + 2s);
  EXPECT_EQ(bluetooth.switchCalls[0].argument, 1);
  EXPECT_FALSE(cutStored());
  EXPECT_EQ(log.lines, Strings{kSwitchingOn});
}

// The switch is called at once in every row; what varies is when the controller reports on. The 5
// s limit at 250 ms a poll allows 20 polls, and a controller that comes on at exactly 5 s is still
// confirmed, while one that needs 1 ms more is not. A missing controller does not end this wait,
// unlike the wait for a pending power-off.
TEST_F(BluetoothRestoration, ConfirmationTable) {
  const struct {
    const char* name;
    std::optional<std::int32_t> before;  // the controller until the switch takes effect
    // How long after the switch call the controller reports on; none means it never does.
    std::optional<platform::SteadyClock::duration> switchOnDelay;
    bool cleared;
    std::size_t polls;
  } cases[] = {
      {"on at the first check", 0, 0s, true, 0},
      {"on after 1 s", 0, 1s, true, 4},
      {"on right at the deadline", 0, 5s, true, 20},
      {"on just after the deadline", 0, 5s + 1ms, false, 20},
      {"never on", 0, std::nullopt, false, 20},
      {"missing until it comes on", kNoController, 1s, true, 4},
      {"missing throughout", kNoController, std::nullopt, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(true);
    rig.bluetooth.always(c.before);
    rig.bluetooth.switchOnDelay = c.switchOnDelay;

    restoreBluetoothPower(rig.defaults, rig.bluetooth, rig.processes, rig.log);

    // The library is opened and the function looked up before the controller is first read, so a
    // failed lookup can end the step without any waiting.
    EXPECT_EQ(rig.bluetooth.calls.front(), "dlopen:/frameworks/FakeBluetooth");
    EXPECT_EQ(rig.bluetooth.dlopenModes, std::vector<int>{RTLD_NOW});
    EXPECT_EQ(rig.bluetooth.calls[1], "dlsym:IOBluetoothPreferenceSetControllerPowerState");
    ASSERT_EQ(rig.bluetooth.switchCalls.size(), 1u);
    EXPECT_EQ(rig.bluetooth.switchCalls[0].at, rig.start);
    EXPECT_EQ(rig.bluetooth.switchCalls[0].argument, 1);
    EXPECT_EQ(rig.processes.usleeps, std::vector<useconds_t>(c.polls, 250000));
    EXPECT_EQ(rig.bluetooth.reads.size(), c.polls + 1);
    EXPECT_EQ(std::get<bool>(rig.suite.values.at("KavelinBluetoothCut")), !c.cleared);
    if (c.cleared) {
      // The single write is the whole traffic with the suite: this step does not read the flag, so
      // the caller must already have decided that switching is due.
      EXPECT_EQ(rig.suite.calls, Strings{"setBool:KavelinBluetoothCut"});
      EXPECT_EQ(rig.log.lines, Strings{kSwitchingOn});
    } else {
      // Without confirmation nothing is written, so the cut stays recorded.
      EXPECT_TRUE(rig.suite.calls.empty());
      EXPECT_EQ(rig.log.lines, (Strings{kSwitchingOn, kDidNotComeOn}));
      EXPECT_EQ(rig.processes.clock - rig.start, 5s);
    }
  }
}

// Either failure ends the step before the switching-on message, the readings and the wait. The one
// log line is the same for both; the call count tells them apart, 1 for dlopen alone and 2 when
// dlsym was tried as well.
TEST_F(BluetoothRestoration, MissingLibraryOrFunctionLeavesTheFlag) {
  for (bool libraryMissing : {true, false}) {
    SCOPED_TRACE(libraryMissing ? "library missing" : "function missing");
    Rig rig(true);
    rig.bluetooth.always(0);
    rig.bluetooth.refuseDlopen = libraryMissing;
    rig.bluetooth.refuseDlsym = !libraryMissing;

    restoreBluetoothPower(rig.defaults, rig.bluetooth, rig.processes, rig.log);

    EXPECT_EQ(rig.log.lines, Strings{kNotFound});
    EXPECT_TRUE(rig.bluetooth.switchCalls.empty());
    EXPECT_TRUE(rig.bluetooth.reads.empty());
    EXPECT_TRUE(rig.processes.usleeps.empty());
    EXPECT_TRUE(rig.suite.calls.empty());
    EXPECT_EQ(rig.bluetooth.calls.size(), libraryMissing ? 1u : 2u);  // no dlsym without a handle
  }
}

TEST_F(BluetoothRestoration, DeadlinesAreOnTheProcessesClock) {
  // The one clock the waits read jumps ahead during the first poll: both end at their next
  // look. (It is the steady clock, which no one can set back: a time of day set back by an
  // hour no longer holds a wait for that hour.)
  processes.onSleep = [this] { processes.clock += 1h; };
  storeCut(true);
  bluetooth.always(1);
  EXPECT_FALSE(decide());
  // One poll instead of 24: the hour's jump is already past the 6 s limit, and the controller
  // still reads on.
  EXPECT_EQ(processes.usleeps.size(), 1u);

  // The same fakes serve the second wait, so the first wait's sleep has to be dropped before
  // counting again. The clock jump stays in force.
  processes.usleeps.clear();
  bluetooth.always(0);
  // Never coming on leaves the deadline as the sole way out of the confirmation wait.
  bluetooth.switchOnDelay = std::nullopt;
  restore();
  EXPECT_EQ(processes.usleeps.size(), 1u);
  EXPECT_EQ(log.lines, (Strings{kSwitchingOn, kDidNotComeOn}));
  EXPECT_TRUE(cutStored());
}

}  // namespace
}  // namespace kavelin
