/*
 * Tests a simulated Bluetooth controller whose state lives in one JSON file. A test plants that
 * file with store() or writeFile(), then looks at it through a fresh simulation in controllerNow()
 * or acts on it through the setter loaded from the switch library, and reads the outcome back. The
 * file carries the state between these steps, so a test has to replace what an earlier one left
 * before it looks. Later changes of power are stored as wall-clock moments and worked out when the
 * state is read.
 */
#include "platform/bluetooth.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.h"
#include "sim/bluetooth_state.h"
#include "testing/temp_home.h"
#include "sim/simulated_hardware.h"

namespace platform {
namespace {

using sim::BluetoothSimState;

std::string stateFile() { return testing_support::stateFolder() + "/kavelin-sim/bluetooth.json"; }

double now() { return sim::secondsSinceEpoch(WallClock::now()); }

// Builds a new simulation for each look, so no object of an earlier look is reused. The Bluetooth
// object is a temporary that is gone after its line, while files is declared first and so outlives
// the controller. No controller gives nullopt, which is not the same as a controller that is off,
// 0.
std::optional<std::int32_t> controllerNow() {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<HostController> controller = sim::makeSimulatedBluetooth(*files)->defaultController();
  if (!controller) return std::nullopt;
  return controller->powerState();
}

// Starts from no state at all, so a case also passes after others in the same process.
void store(const BluetoothSimState& state) {
  ::unlink(stateFile().c_str());
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  // The change overwrites the whole state and ignores the time it is handed. Without the unlink,
  // an unreadable file left behind would make this update fail, since updates refuse to replace
  // one. A failed ASSERT leaves just store(), and the calling test runs on.
  ASSERT_TRUE(sim::updateBluetoothSimState(*files, [&](BluetoothSimState& stored, double) { stored = state; }));
}

// Fields not set here keep the defaults of BluetoothSimState, so a test adds just the events or
// the delay it is about.
BluetoothSimState presentController(std::int32_t powerState) {
  BluetoothSimState state;
  state.present = true;
  state.powerState = powerState;
  return state;
}

// realpath() follows symlinks and needs the path to exist; a failure comes back as an empty
// string.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

TEST(SimulatedBluetooth, StoredDocumentDecidesTheController) {
  // One unreadable key discards the whole document: powerState 1 beside a switchOnDelay of -1
  // gives no controller, not one that is on. Integers of 32 bits pass through as they are, 7
  // included: -2147483648 is kept, while 2147483648, one above the maximum, makes the document
  // unreadable.
  const struct {
    const char* document;  // null: no state file
    std::optional<std::int32_t> powerState;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},  // every key has a default: not present
      {R"({"present": false, "powerState": 1})", std::nullopt},
      {R"({"present": true})", 0},
      {R"({"present": true, "powerState": 1})", 1},
      {R"({"present": true, "powerState": 7})", 7},
      {R"({"present": true, "powerState": -2147483648})", INT32_MIN},
      // Shapes that cannot be read:
      {R"({"present": "yes", "powerState": 1})", std::nullopt},
      {R"({"present": true, "powerState": "on"})", std::nullopt},
      {R"({"present": true, "powerState": 1.5})", std::nullopt},
      {R"({"present": true, "powerState": 2147483648})", std::nullopt},
      {R"({"present": true, "powerState": 1, "switchOnDelay": -1})", std::nullopt},
      {R"({"present": true, "powerState": 1, "switchOnDelay": "soon"})", std::nullopt},
      {R"({"present": true, "powerState": 1, "powerOffAt": "later"})", std::nullopt},
      {R"({"present": true, "powerState": 1, "switchCalls": [{"at": 1}]})", std::nullopt},
      {R"({"present": true, "powerState": 1, "switchCalls": {}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the document in a failure, as the cases share one EXPECT. The unlink that follows
    // matters for the null case too, which could otherwise find a file left by another test.
    SCOPED_TRACE(c.document != nullptr ? c.document : "(no file)");
    ::unlink(stateFile().c_str());
    if (c.document != nullptr) testing_support::writeFile(stateFile(), std::string(c.document));
    EXPECT_EQ(controllerNow(), c.powerState);
  }
}

TEST(SimulatedBluetooth, StateRoundTripsThroughTheFile) {
  BluetoothSimState state = presentController(1);
  // An hour ahead, so no event falls due while the test runs.
  double later = now() + 3600;
  state.powerOffAt = later;
  state.powerOnAt = later + 1.25;
  state.disappearAt = later + 2.5;
  state.switchCalls = {{1800000000.125, 1}, {1800000001.5, 0}};
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  // The empty delay has to come last: the file it leaves is the one checked as raw JSON below,
  // where nullopt appears as a word.
  for (std::optional<double> delay : {std::optional<double>(0.75), std::optional<double>()}) {
    state.switchOnDelay = delay;
    store(state);
    EXPECT_EQ(sim::readBluetoothSimState(*files), state);
  }
  nlohmann::json stored = nlohmann::json::parse(testing_support::readText(stateFile()));
  EXPECT_EQ(stored["switchOnDelay"], "never");
  EXPECT_EQ(stored["switchCalls"][1]["argument"], 0);
}

TEST(SimulatedBluetooth, EventsTakeEffectInTheOrderOfTheirMoments) {
  BluetoothSimState offThenOn = presentController(1);
  offThenOn.powerOffAt = 100;
  offThenOn.powerOnAt = 200;
  // The same two events the other way round. If power-off were applied before power-on whatever
  // their moments, this state would end at 1 at 300 instead of 0.
  BluetoothSimState onThenOff = presentController(0);
  onThenOff.powerOnAt = 100;
  onThenOff.powerOffAt = 200;
  BluetoothSimState vanishing = presentController(1);
  vanishing.disappearAt = 150;

  EXPECT_EQ(sim::controllerPowerStateAt(offThenOn, 99.9), 1);
  EXPECT_EQ(sim::controllerPowerStateAt(offThenOn, 100), 0);  // due at its moment
  EXPECT_EQ(sim::controllerPowerStateAt(offThenOn, 300), 1);
  EXPECT_EQ(sim::controllerPowerStateAt(onThenOff, 150), 1);
  EXPECT_EQ(sim::controllerPowerStateAt(onThenOff, 300), 0);
  EXPECT_EQ(sim::controllerPowerStateAt(vanishing, 149), 1);
  EXPECT_EQ(sim::controllerPowerStateAt(vanishing, 150), std::nullopt);

  // At 150 the power-off of 100 has happened and the power-on of 200 has not, so the first is
  // folded into powerState and the second stays pending.
  BluetoothSimState settled = sim::settledAt(offThenOn, 150);
  EXPECT_EQ(settled.powerState, 0);
  EXPECT_EQ(settled.powerOffAt, std::nullopt);  // applied events are dropped
  EXPECT_EQ(settled.powerOnAt, 200);
}

TEST(SimulatedBluetooth, PendingPowerOffTakesEffectAtItsMoment) {
  BluetoothSimState state = presentController(1);
  // The first look has to happen within these 0.3 seconds, or it would already find the controller
  // off.
  double moment = now() + 0.3;
  state.powerOffAt = moment;
  store(state);
  std::vector<std::uint8_t> bytes = testing_support::readFile(stateFile());

  EXPECT_EQ(controllerNow(), 1);
  // Moments are seconds since the epoch as a double, so they are converted to the clock's own
  // ticks. The extra 0.05 seconds put the second look clearly past the moment.
  std::this_thread::sleep_until(WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::duration<double>(moment + 0.05))));
  EXPECT_EQ(controllerNow(), 0);
  EXPECT_EQ(testing_support::readFile(stateFile()), bytes);  // looking changes nothing
}

// The lookup is relative to the running executable; the guard finds the library only if the
// build puts the two in one folder.
TEST(SimulatedBluetooth, FrameworkPathIsBesideTheExecutableAndTheBuiltGuardHasItsLibrary) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::string path = sim::makeSimulatedBluetooth(*files)->frameworkPath();
  ASSERT_FALSE(path.empty());
  // Both sides are resolved because /proc/self/exe is a symlink and the folder may be reached
  // through one. Just the folder of the framework path is resolved, so the library itself need not
  // exist there.
  EXPECT_EQ(realPath(folderOf(path)), folderOf(realPath("/proc/self/exe")));
  std::string library = realPath(KAVELIN_SWITCH_LIBRARY);
  // Compares what follows the folder, since the two folders may differ.
  EXPECT_EQ(path.substr(folderOf(path).size()), library.substr(folderOf(library).size()));
  EXPECT_EQ(folderOf(library), folderOf(realPath(KAVELIN_GUARD_EXECUTABLE)));
}

// Loads the built switch library through the simulation's own dlopen and dlsym and hands the tests
// its setter. A failed ASSERT in SetUp keeps GoogleTest from running the test body, so the tests
// call setPowerState without checking it.
class SwitchLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's functions at load, so a missing one fails here and not at
    // its first call.
    handle = bluetooth->dlopen(KAVELIN_SWITCH_LIBRARY, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    void* symbol = bluetooth->dlsym(handle, "IOBluetoothPreferenceSetControllerPowerState");
    ASSERT_NE(symbol, nullptr);
    setPowerState = reinterpret_cast<ControllerPowerStateSetter>(symbol);
  }

  // Declared before bluetooth, which is built from it: members are initialised in this order and
  // destroyed in reverse.
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<Bluetooth> bluetooth = sim::makeSimulatedBluetooth(*files);
  void* handle = nullptr;
  ControllerPowerStateSetter setPowerState = nullptr;
};

TEST_F(SwitchLibrary, RecordsTheCallAndSwitchesOnAfterTheDelay) {
  BluetoothSimState state = presentController(0);
  state.switchOnDelay = 0.5;
  store(state);

  double before = now();
  setPowerState(1);
  double after = now();

  std::optional<BluetoothSimState> stored = sim::readBluetoothSimState(*files);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->switchCalls.size(), 1u);
  EXPECT_GE(stored->switchCalls[0].at, before);
  EXPECT_LE(stored->switchCalls[0].at, after);
  EXPECT_EQ(stored->switchCalls[0].argument, 1);

  // Not on before its delay, on soon after it.
  double deadline = before + 10;
  std::optional<std::int32_t> seen = controllerNow();
  // Taken after the look, so it is no earlier than what the look saw. With a call at 100.0 and a
  // delay of 0.5, a controller seen on at 100.2 fails the last check. A time taken before the look
  // could read 100.49 for a controller rightly found on at 100.5.
  double seenAt = now();
  while (seen != 1 && now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = controllerNow();
    seenAt = now();
  }
  EXPECT_EQ(seen, 1);
  EXPECT_GE(seenAt, stored->switchCalls[0].at + 0.5);
}

TEST_F(SwitchLibrary, CallsWithoutEffect) {
  // Never on; no controller; and what a switch-off does.
  BluetoothSimState never = presentController(0);
  never.switchOnDelay = std::nullopt;
  store(never);
  setPowerState(1);
  std::optional<BluetoothSimState> stored = sim::readBluetoothSimState(*files);
  ASSERT_TRUE(stored);
  // Without a delay no power-on is scheduled, yet the call is recorded.
  EXPECT_EQ(stored->powerOnAt, std::nullopt);
  EXPECT_EQ(stored->switchCalls.size(), 1u);
  EXPECT_EQ(controllerNow(), 0);

  ::unlink(stateFile().c_str());
  // With the file gone the setter creates a new one, so the count below is 1 and not 2. Recording
  // the call does not make a controller appear.
  setPowerState(1);
  EXPECT_EQ(controllerNow(), std::nullopt);
  stored = sim::readBluetoothSimState(*files);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->switchCalls.size(), 1u);  // recorded even so

  store(presentController(1));
  // Switching off does not wait for any delay: the very next look finds 0.
  setPowerState(0);
  EXPECT_EQ(controllerNow(), 0);
}

TEST_F(SwitchLibrary, ExportsNothingButTheSwitch) {
  // The simulation code linked into it stays private, so it cannot clash with a host's copy.
  EXPECT_EQ(bluetooth->dlsym(handle, "_ZN8platform3sim15applySwitchCallERNS0_17BluetoothSimStateEid"), nullptr);
}

TEST_F(SwitchLibrary, LeavesAnUnreadableStateAlone) {
  const std::string garbage = R"({"present": "perhaps"})";
  testing_support::writeFile(stateFile(), garbage);
  // Unlike a missing file, an unreadable one is not started afresh: the call goes unrecorded and
  // the text stays identical.
  setPowerState(1);
  EXPECT_EQ(testing_support::readText(stateFile()), garbage);
}

}  // namespace
}  // namespace platform
