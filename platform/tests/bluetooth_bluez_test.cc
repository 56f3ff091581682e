// The BlueZ Bluetooth service and its library against BlueZ's D-Bus interface on a private
// system bus (python3-dbusmock's stand-in, started by each test).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "testing/bluez_bus.h"
#include "testing/temp_home.h"

#if !defined(KAVELIN_BLUEZ_LIBRARY) || !defined(KAVELIN_SWITCH_LIBRARY) || !defined(KAVELIN_BLUEZ_READER_ONLY_LIBRARY)
#error "KAVELIN_BLUEZ_LIBRARY, KAVELIN_BLUEZ_READER_ONLY_LIBRARY and KAVELIN_SWITCH_LIBRARY must name the built libraries"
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

TEST(BluezBluetooth, NoControllerWithoutAnAdapterBluezOrBus) {
  enum class Setting { noAdapter, noBluez, noBus };
  const struct {
    const char* what;
    Setting setting;
  } cases[] = {
      {"BlueZ lists no adapter", Setting::noAdapter},
      {"nobody owns org.bluez", Setting::noBluez},
      {"no bus listens at the address", Setting::noBus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<BluezBus> bus;
    if (c.setting == Setting::noBus) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + testing_support::testRoot() + "/no-bus").c_str(), 1);
    } else {
      bus.emplace(c.setting == Setting::noBluez ? BluezBus::Start::busOnly : BluezBus::Start::busAndBluez);
      ASSERT_TRUE(bus->ready());
    }
    EXPECT_EQ(look(*bluez()), std::nullopt);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// The library is the framework: it reads the controller and holds the switch. Without it, or
// without its reader, the state cannot be read and reads as off (hci0 is on here), and the
// framework does not open, so that a recorded cut ends in the message that the switch is not
// found; without the switch the state is read and the switch is not found.
TEST(BluezBluetooth, WithoutTheLibraryOrOneOfItsFunctionsTheSwitchIsNotFound) {
  const std::string emptyFile = testing_support::testRoot() + "/empty/libkavelin-bluez.so";
  testing_support::writeFile(emptyFile, "");
  const struct {
    const char* what;
    std::string library;
    std::int32_t powerState;
    bool opens;
  } cases[] = {
      {"the library is missing", testing_support::testRoot() + "/missing/libkavelin-bluez.so", 0, false},
      {"an empty file in its place", emptyFile, 0, false},
      {"a library without the reader (the simulator's switch)", KAVELIN_SWITCH_LIBRARY, 0, false},
      {"a library without the switch", KAVELIN_BLUEZ_READER_ONLY_LIBRARY, 1, true},
  };
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Bluetooth> bluetooth = makeSystemBluetooth(c.library);
    EXPECT_EQ(look(*bluetooth), c.powerState);
    void* framework = bluetooth->dlopen(bluetooth->frameworkPath().c_str(), RTLD_NOW);
    EXPECT_EQ(framework != nullptr, c.opens);
    if (framework != nullptr) {
      EXPECT_EQ(bluetooth->dlsym(framework, "IOBluetoothPreferenceSetControllerPowerState"), nullptr);
    }
  }
  EXPECT_EQ(bus.powered("hci0"), true);
}

// A look that gets no answer is no controller, after the 2 s bound and well before sd-bus's own
// defaults; the switch is bounded in the same way.
void expectNoControllerWithinTheBound(Bluetooth& bluetooth) {
  ControllerPowerStateSetter setPowerState = findSwitch(bluetooth);
  ASSERT_NE(setPowerState, nullptr);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(look(bluetooth), std::nullopt);
  double lookSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(lookSeconds, 1.5) << "gave up before the bound";
  EXPECT_LT(lookSeconds, 10.0);
  start = Clock::now();
  setPowerState(1);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
}

// A socket that takes the connection and never answers the handshake: without the bound each
// call would wait by sd-bus's defaults (25 s and more, a minute and a half in all).
TEST(BluezBluetooth, ABusThatNeverAnswersIsNoControllerWithinTheBound) {
  testing_support::SilentBus bus;
  ASSERT_TRUE(bus.ready());
  std::unique_ptr<Bluetooth> bluetooth = bluez();
  expectNoControllerWithinTheBound(*bluetooth);
}

TEST(BluezBluetooth, AStalledBluezIsNoControllerWithinTheBound) {
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  std::unique_ptr<Bluetooth> bluetooth = bluez();
  bus.stopBluez();
  expectNoControllerWithinTheBound(*bluetooth);

  // The calls it missed reach it late; what counts is that the next look finds it again.
  bus.continueBluez();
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

TEST(BluezSwitch, ChangesNothingForValuesOtherThanZeroAndOne) {
  for (bool powered : {false, true}) {
    SCOPED_TRACE(powered ? "hci0 on" : "hci0 off");
    BluezBus bus;
    ASSERT_TRUE(bus.ready());
    bus.addAdapter("hci0", powered);
    ControllerPowerStateSetter setPowerState = findSwitch(*bluez());
    ASSERT_NE(setPowerState, nullptr);
    for (int argument : {2, -1, INT_MAX, INT_MIN}) {
      SCOPED_TRACE(argument);
      setPowerState(argument);
      EXPECT_EQ(bus.powered("hci0"), powered);
    }
  }
}

}  // namespace
}  // namespace platform
