// The BlueZ Bluetooth service and its library against BlueZ's D-Bus interface on a private
// system bus (python3-dbusmock's stand-in, started by each test).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "testing/bluez_bus.h"
#include "testing/temp_home.h"

#if !defined(KAVELIN_BLUEZ_LIBRARY) || !defined(KAVELIN_SWITCH_LIBRARY)
#error "KAVELIN_BLUEZ_LIBRARY and KAVELIN_SWITCH_LIBRARY must name the built libraries"
#endif

namespace platform {
namespace {

using testing_support::BluezBus;
using Clock = std::chrono::steady_clock;

// Each call makes a separate service, so a test that wants several looks through one service has
// to keep the returned object.
std::unique_ptr<Bluetooth> bluez() { return makeSystemBluetooth(KAVELIN_BLUEZ_LIBRARY); }

// The controller's power state, or none for no controller.
std::optional<std::int32_t> look(Bluetooth& bluetooth) {
  std::unique_ptr<HostController> controller = bluetooth.defaultController();
  if (!controller) return std::nullopt;
  return controller->powerState();
}

// Loads the library through the service's own dlopen and finds the setter by its exported name.
// Null when the library or the symbol is missing, so a caller checks before calling. The handle is
// not closed here, because the pointer is only good while the library stays loaded.
ControllerPowerStateSetter findSwitch(Bluetooth& bluetooth) {
  void* library = bluetooth.dlopen(bluetooth.frameworkPath().c_str(), RTLD_NOW);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<ControllerPowerStateSetter>(bluetooth.dlsym(library, "IOBluetoothPreferenceSetControllerPowerState"));
}

struct Adapter {
  const char* name;
  bool powered;
};

// The two adapters of a case have opposite power, so the number alone tells which one was chosen.
// With hci1 on and then hci0 off, 0 means hci0 won over the first listed; with hci2 off and then
// hci1 on, 0 means list order won over the lower name.
TEST(BluezBluetooth, TheDefaultAdapterIsHci0ElseTheFirstListed) {
  const struct {
    const char* what;
    std::vector<Adapter> adapters;  // in the order BlueZ lists them
    std::int32_t powerState;
  } cases[] = {
      {"hci0 on", {{"hci0", true}}, 1},
      {"hci0 off", {{"hci0", false}}, 0},
      {"hci0 listed after another", {{"hci1", true}, {"hci0", false}}, 0},
      {"no hci0: the first listed, hci2", {{"hci2", false}, {"hci1", true}}, 0},
      {"no hci0: the first listed, hci1", {{"hci1", true}, {"hci2", false}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus for each case, so the adapters of one case are gone before the next lists its own.
    BluezBus bus;
    ASSERT_TRUE(bus.ready());
    for (const Adapter& adapter : c.adapters) bus.addAdapter(adapter.name, adapter.powered);
    EXPECT_EQ(look(*bluez()), c.powerState);
  }
}

TEST(BluezBluetooth, EveryLookAsksBluezAnew) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  // One service serves all four looks and is made before any adapter exists, so an answer
  // remembered from an earlier look would fail the next expectation.
  std::unique_ptr<Bluetooth> bluetooth = bluez();
  EXPECT_EQ(look(*bluetooth), std::nullopt);
  bus.addAdapter("hci0", true);
  EXPECT_EQ(look(*bluetooth), 1);
  bus.setPowered("hci0", false);
  EXPECT_EQ(look(*bluetooth), 0);
  bus.removeAdapter("hci0");
  EXPECT_EQ(look(*bluetooth), std::nullopt);
}

TEST(BluezBluetooth, NoControllerWithoutAnAdapterBluezBusOrLibrary) {
  enum class Setting { noAdapter, noBluez, noBus, noLibrary, libraryWithoutReader };
  const struct {
    const char* what;
    Setting setting;
  } cases[] = {
      {"BlueZ lists no adapter", Setting::noAdapter},
      {"nobody owns org.bluez", Setting::noBluez},
      {"no bus listens at the address", Setting::noBus},
      {"the library is missing", Setting::noLibrary},
      {"the library lacks the reader", Setting::libraryWithoutReader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays empty for noBus, where the address names a socket that nothing in the test creates.
    std::optional<BluezBus> bus;
    if (c.setting == Setting::noBus) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + testing_support::testRoot() + "/no-bus").c_str(), 1);
    } else {
      bus.emplace(c.setting == Setting::noBluez ? BluezBus::Start::busOnly : BluezBus::Start::busAndBluez);
      ASSERT_TRUE(bus->ready());
      // The two library cases do get a powered adapter, so finding no controller there can only
      // come from the library.
      if (c.setting != Setting::noAdapter && c.setting != Setting::noBluez) bus->addAdapter("hci0", true);
    }
    std::string library = KAVELIN_BLUEZ_LIBRARY;
    if (c.setting == Setting::noLibrary) library = testing_support::testRoot() + "/libkavelin-bluez.so";
    if (c.setting == Setting::libraryWithoutReader) library = KAVELIN_SWITCH_LIBRARY;
    EXPECT_EQ(look(*makeSystemBluetooth(library)), std::nullopt);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

TEST(BluezBluetooth, AStalledBluezIsNoControllerWithinTheBound) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  std::unique_ptr<Bluetooth> bluetooth = bluez();
  // The setter is looked up while BlueZ still answers, which keeps the loading out of the times
  // measured below.
  ControllerPowerStateSetter setPowerState = findSwitch(*bluetooth);
  ASSERT_NE(setPowerState, nullptr);
  bus.stopBluez();

  Clock::time_point start = Clock::now();
  EXPECT_EQ(look(*bluetooth), std::nullopt);
  double lookSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The lower bound shows that the look really waited for an answer; an immediate failure would
  // also give no controller.
  EXPECT_GE(lookSeconds, 1.5) << "gave up before the bound";
  EXPECT_LT(lookSeconds, 10.0);
  start = Clock::now();
  // The setter returns nothing, so only the time it takes can be checked.
  setPowerState(1);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);

  // The calls it missed reach it late; what counts is that the next look finds it again.
  bus.continueBluez();
  // Any power state will do: the late setPowerState(1) may or may not have been carried out by
  // now, so either 0 or 1 can be right.
  EXPECT_TRUE(look(*bluetooth).has_value());
}

TEST(BluezSwitch, SetsPoweredOfTheDefaultAdapterOnly) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  // hci1 is added first and both start off, so a setter that took the first listed adapter would
  // turn on hci1 and fail both checks after setPowerState(1).
  bus.addAdapter("hci1", false);
  bus.addAdapter("hci0", false);
  std::unique_ptr<Bluetooth> bluetooth = bluez();
  ControllerPowerStateSetter setPowerState = findSwitch(*bluetooth);
  ASSERT_NE(setPowerState, nullptr);

  setPowerState(1);
  EXPECT_EQ(bus.powered("hci0"), true);
  EXPECT_EQ(bus.powered("hci1"), false);
  // Reading through the service as well shows that the reader and the setter agree on which
  // adapter is the default.
  EXPECT_EQ(look(*bluetooth), 1);
  setPowerState(0);
  EXPECT_EQ(bus.powered("hci0"), false);
}

}  // namespace
}  // namespace platform
