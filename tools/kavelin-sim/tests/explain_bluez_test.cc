// `kavelin-sim explain` without KAVELIN_SIMULATOR: the controller is read from BlueZ's interface
// on a private bus (python3-dbusmock's stand-in), the switch is recorded and not made, and the
// guard that then runs does what the plan said.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/bluez_bus.h"
#include "testing/guard_process.h"

namespace {

using nlohmann::json;
using testing_support::BluezBus;

// The guard logs this line, which says that Kavelin has ended and Bluetooth is being switched on
// again. The test takes it as the sign that the real run chose to switch.
constexpr const char* kSwitchingOn = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";

// Gives the printed value without its newline. Empty output gives an empty string, because a
// failed find then takes the whole text.
std::string cutFlag() {
  std::string value = testing_support::runSimTool({"defaults", "read", "KavelinBluetoothCut"}).out;
  return value.substr(0, value.find('\n'));
}

TEST(ExplainOverBluez, ReadsBluezRecordsTheSwitchAndMatchesTheRealRun) {
  const struct {
    const char* what;
    bool adapter;
    bool switchesOn;
    const char* reason;  // none when it switches on
  } cases[] = {
      {"adapter off", true, true, nullptr},
      {"no adapter", false, false, "controller absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus for each case, so the adapter of the first is not there in the second.
    BluezBus bus;
    ASSERT_TRUE(bus.ready());
    if (c.adapter) bus.addAdapter("hci0", false);
    testing_support::sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});

    // Simulation is off here and in the parent script below, so the plan and the guard both look
    // at this bus.
    testing_support::ToolRun explained = testing_support::runSimTool({"explain", "--json"}, false);
    ASSERT_EQ(explained.status, 0) << explained.err;
    json plan = json::parse(explained.out, nullptr, false);
    const json& bluetooth = plan["bluetooth"];
    EXPECT_EQ(bluetooth["controller"], c.adapter ? json("off") : json("absent"));
    EXPECT_EQ(bluetooth["switchesOn"], c.switchesOn);
    EXPECT_EQ(bluetooth["clearsCut"], c.switchesOn);
    EXPECT_EQ(bluetooth["switchCalls"].size(), c.switchesOn ? 1u : 0u);
    // A plan without a reason compares as null, so the switching case fails if any reason is
    // given.
    EXPECT_EQ(bluetooth.contains("reason") ? bluetooth["reason"] : json(nullptr), c.reason ? json(c.reason) : json(nullptr));
    if (c.adapter) {
      EXPECT_EQ(bus.powered("hci0"), false) << "the dry run switched the adapter";
    }
    // The dry run must leave the flag set, or the guard below would have nothing to act on.
    EXPECT_EQ(cutFlag(), "1");

    testing_support::ParentScript script;
    script.simulator = false;
    testing_support::GuardRun run = testing_support::runGuardUnderParent(script);
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(run.log.find(kSwitchingOn) != std::string::npos, c.switchesOn) << run.log;
    if (c.adapter) {
      EXPECT_EQ(bus.powered("hci0"), true);
    }
    // The flag is cleared only once Bluetooth is on again. With no adapter it stays 1.
    EXPECT_EQ(cutFlag(), c.switchesOn ? "0" : "1");
  }
}

}  // namespace
