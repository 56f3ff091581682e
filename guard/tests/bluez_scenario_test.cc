// Whole runs of the built guard under a real parent process, over BlueZ's D-Bus interface on a
// private system bus (python3-dbusmock's stand-in), as on a desktop without KAVELIN_SIMULATOR.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/bluez_bus.h"
#include "testing/guard_process.h"
#include "testing/program_copy.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using testing_support::BluezBus;
using testing_support::GuardRun;
using testing_support::ParentScript;
using testing_support::cutFlag;
using testing_support::recordBluetoothCut;

// These texts are looked for inside the guard's log, so they must match its wording to the letter.
// If the guard's wording moved on alone, the checks that a message is absent would go on passing
// and prove nothing.
constexpr const char* kSwitchingOn = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";
constexpr const char* kDidNotComeOn = "KavelinGuard: Bluetooth がオンになりませんでした";
constexpr const char* kSwitchNotFound = "KavelinGuard: Bluetooth を切り替える関数が見つかりません";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts hits that do not overlap, as the search goes on behind the whole of the last hit. `part`
// must not be empty: the position moves on by its length, and with a length of 0 it would stay
// where it is.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string marksPath() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover"; }

// Killed, the parent sends no quit byte, so the guard takes its end for a crash and goes on to
// restore.
ParentScript diesWithoutAWord() {
  ParentScript script;
  script.end = ParentScript::End::kill;
  return script;
}

// The guard without KAVELIN_SIMULATOR.
GuardRun runOverBluez(ParentScript script = diesWithoutAWord()) {
  // Set on the function's own copy, so a script from any caller runs over BlueZ. A test that
  // builds GuardUnderParent directly has to set it itself.
  script.simulator = false;
  return testing_support::runGuardUnderParent(script);
}

// The bound of 30 s leaves room above the two waits the guard may make, up to 6 s for a pending
// power-off and up to 5 s for the confirmation, 11 s together.
TEST(BluezScenario, TheTypicalCrashSwitchesTheAdapterBackOn) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  recordBluetoothCut();
  GuardRun run = runOverBluez();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(bus.powered("hci0"), true);
  EXPECT_EQ(cutFlag(), "0");
  EXPECT_TRUE(contains(run.log, kSwitchingOn)) << run.log;
  EXPECT_FALSE(contains(run.log, kDidNotComeOn)) << run.log;
  EXPECT_LT(run.secondsAfterParentEnd, 30.0);
}

// Neither the BlueZ library nor libsystemd is mapped, and no bus is connected, while the guard
// waits for its parent: waiting costs what it costs without BlueZ.
TEST(BluezScenario, NothingOfBluezIsLoadedWhileTheGuardWaits) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  recordBluetoothCut();
  ParentScript script = diesWithoutAWord();
  script.simulator = false;
  // Held as an object instead of run in one go, because the test has to look into the guard
  // between its start and the parent's end.
  testing_support::GuardUnderParent started(script);
  ASSERT_GT(started.guardPid(), 0);
  ASSERT_TRUE(started.waitUntilGuardWaits());
  std::string maps = testing_support::readText("/proc/" + std::to_string(started.guardPid()) + "/maps");
  // An empty text would contain neither library name and let both checks below pass without having
  // looked at anything.
  ASSERT_FALSE(maps.empty());
  EXPECT_FALSE(contains(maps, "libsystemd")) << maps;
  EXPECT_FALSE(contains(maps, "libkavelin-bluez")) << maps;

  started.endParent();
  started.waitForGuard(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Shows that the libraries were absent above only because of the wait: the same process goes on
  // to switch the adapter.
  EXPECT_EQ(bus.powered("hci0"), true) << "the guard did not go on to use BlueZ: " << started.log();
}

TEST(BluezScenario, AnOrderlyQuitOrAHandoverTouchesNothing) {
  const struct {
    const char* what;
    bool quit;
  } cases[] = {{"orderly quit", true}, {"handover", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezBus bus;
    ASSERT_TRUE(bus.ready());
    bus.addAdapter("hci0", false);
    recordBluetoothCut();
    ParentScript script;
    if (c.quit) {
      // "q" is 0x71, the kQuitByte that holdsQuitByte looks for in what the parent left on
      // standard input.
      script.message = "q";
    } else {
      // The mark has to be the parent's own pid, which parentHandedOver looks for among the marks,
      // so it can be written only once the parent runs.
      script.whileParentLives = [](int parent) { testing_support::writeFile(marksPath(), std::to_string(parent) + "\n"); };
    }
    GuardRun run = runOverBluez(script);
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(bus.powered("hci0"), false);
    EXPECT_EQ(cutFlag(), "1");
    EXPECT_FALSE(contains(run.log, kSwitchingOn)) << run.log;
  }
}

TEST(BluezScenario, NoControllerKeepsTheCutRecordedSilently) {
  enum class Setting { noAdapter, noBluez, noBus };
  const struct {
    const char* what;
    Setting setting;
  } cases[] = {
      {"BlueZ lists no adapter", Setting::noAdapter},
      {"no BlueZ on the bus", Setting::noBluez},
      {"no system bus", Setting::noBus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<BluezBus> bus;
    // Nothing listens at this path, so connecting fails. The variable is taken back right after
    // the run, ahead of the ASSERT that may leave the test, so that it does not leak into later
    // tests.
    if (c.setting == Setting::noBus) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + testing_support::testRoot() + "/no-bus").c_str(), 1);
    } else {
      bus.emplace(c.setting == Setting::noBluez ? BluezBus::Start::busOnly : BluezBus::Start::busAndBluez);
      ASSERT_TRUE(bus->ready());
    }
    recordBluetoothCut();
    GuardRun run = runOverBluez();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(cutFlag(), "1");
    // The bare word covers the three messages above at once: without a controller the guard
    // neither switches nor complains.
    EXPECT_FALSE(contains(run.log, "Bluetooth")) << run.log;
    EXPECT_LT(run.secondsAfterParentEnd, 30.0);
  }
}

TEST(BluezScenario, AnAdapterThatStaysOffIsReportedAndTheCutKept) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  bus.ignorePoweredSets("hci0");
  recordBluetoothCut();
  GuardRun run = runOverBluez();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(contains(run.log, kSwitchingOn)) << run.log;
  EXPECT_TRUE(contains(run.log, kDidNotComeOn)) << run.log;
  // Its absence tells the two failures apart: the switch was found and called, and only its effect
  // did not come.
  EXPECT_FALSE(contains(run.log, kSwitchNotFound)) << run.log;
  // Half a second below the 5 s of kConfirmationWait, as slack for the measurement.
  EXPECT_GE(run.secondsAfterParentEnd, 4.5);  // the whole confirmation wait
  EXPECT_EQ(bus.powered("hci0"), false);
  EXPECT_EQ(cutFlag(), "1");
}

TEST(BluezScenario, BluezStalledDuringTheRunCostsNothingRecorded) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  recordBluetoothCut();
  ParentScript script = diesWithoutAWord();
  script.whileParentLives = [&bus](int) { bus.stopBluez(); };
  GuardRun run = runOverBluez(script);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_LT(run.secondsAfterParentEnd, 30.0);
  EXPECT_FALSE(contains(run.log, kSwitchingOn)) << run.log;
  EXPECT_EQ(cutFlag(), "1");
  // BlueZ must run again before it can be asked. Reading the power only now also brings to light a
  // switch-on request that had been waiting in the stalled service.
  bus.continueBluez();
  EXPECT_EQ(bus.powered("hci0"), false);
}

// A copy of the built guard in a folder of its own, beside `library` as its BlueZ library: a
// file copied there, an empty file (""), or nothing (none).
std::string guardBeside(const std::string& folder, const std::optional<std::string>& library) {
  const std::string guard = testing_support::copyProgramTo(KAVELIN_GUARD_EXECUTABLE, folder, false);
  // An empty string asks for a file that is there but cannot be loaded, unlike `std::nullopt`,
  // which leaves the folder without one.
  if (library && library->empty()) testing_support::writeFile(folder + "/libkavelin-bluez.so", "");
  if (library && !library->empty()) std::filesystem::copy_file(*library, folder + "/libkavelin-bluez.so");
  return guard;
}

// The cut recorded, the adapter off: the user must be able to read why it stays off. With
// nothing recorded the same run tells nothing.
TEST(BluezScenario, ALibraryOrFunctionMissingIsToldWhenTheCutIsRecorded) {
  const struct {
    const char* what;
    const char* folder;
    std::optional<std::string> library;
  } cases[] = {
      {"the library is missing", "missing", std::nullopt},
      {"an empty file in its place", "empty", ""},
      {"a library without the reader (the simulator's switch)", "no-reader", KAVELIN_SWITCH_LIBRARY},
      {"a library without the switch", "no-switch", KAVELIN_BLUEZ_READER_ONLY_LIBRARY},
  };
  // One bus and one adapter serve all eight runs, four libraries with the cut recorded and not.
  // That works because no run may switch the adapter, which the last check confirms for all of
  // them.
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParentScript script = diesWithoutAWord();
    script.executable = guardBeside(testing_support::testRoot() + "/" + c.folder, c.library);
    for (bool cut : {true, false}) {
      SCOPED_TRACE(cut ? "cut recorded" : "nothing recorded");
      testing_support::sim({"defaults", "write", "KavelinBluetoothCut", "-bool", cut ? "true" : "false"});
      GuardRun run = runOverBluez(script);
      ASSERT_EQ(run.status, 0) << run.log;
      // Counted and not just looked for, so that a guard telling it twice in one run fails too.
      EXPECT_EQ(occurrences(run.log, kSwitchNotFound), cut ? 1u : 0u) << run.log;
      EXPECT_FALSE(contains(run.log, kSwitchingOn)) << run.log;
      if (!cut) {
        EXPECT_EQ(run.log, "");
      }
      EXPECT_EQ(cutFlag(), cut ? "1" : "0");
      EXPECT_LT(run.secondsAfterParentEnd, 30.0);
    }
  }
  EXPECT_EQ(bus.powered("hci0"), false);
}

// A socket that takes the connection and never answers, not even the handshake: the one look
// gives up at its bound (without it sd-bus's defaults kept the guard a minute and a half).
TEST(BluezScenario, ABusThatNeverAnswersCostsTheBoundAndKeepsTheCut) {
  testing_support::SilentBus bus;
  ASSERT_TRUE(bus.ready());
  recordBluetoothCut();
  GuardRun run = runOverBluez();
  // A guard that did not end has no status, and reading through the empty optional below would be
  // undefined, so this has to stop the test first.
  ASSERT_TRUE(run.status.has_value()) << "the guard did not end: " << run.log;
  EXPECT_EQ(*run.status, 0) << run.log;
  EXPECT_LT(run.secondsAfterParentEnd, 15.0);
  EXPECT_EQ(cutFlag(), "1");
  EXPECT_EQ(run.log, "") << "no controller: nothing to tell, and nothing of libsystemd's own";
}

}  // namespace
