#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// BlueZ's adapters as the system bus shows them. Compiled into the BlueZ library only, which
// the guard loads after its parent's end: libsystemd and its own libraries then cost a guard
// that waits, or one that ends early, nothing.
namespace platform::bluez {

// How long one look at the default adapter, or one switch, may wait for its answers,
// connecting to the bus included.
inline constexpr std::chrono::milliseconds kCallBound{2000};

struct Adapter {
  std::string path;  // its object path, e.g. /org/bluez/hci0
  bool powered = false;
};

// The adapter that counts as the default among those listed, in the object manager's order:
// hci0 when it is there, else the first one. None for an empty list.
std::optional<Adapter> chooseDefaultAdapter(const std::vector<Adapter>& adapters);

// BlueZ's default adapter, read anew over a connection of its own to the system bus (found as
// every client finds it: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket): hci0's `Powered`
// alone when BlueZ has hci0, else from the listing. None when there is no bus, no BlueZ on
// it, no adapter, or no answer within the bound.
std::optional<Adapter> defaultAdapter();

// Sets `Powered` on BlueZ's default adapter, as `bluetoothctl power on|off` does; whether BlueZ
// accepted it within the bound (the finding and the setting together).
bool setDefaultAdapterPowered(bool powered);

}  // namespace platform::bluez
