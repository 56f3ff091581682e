#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/property_list.h"

// The preferences suite's file as the tests set it up.
namespace testing_support {

// $XDG_CONFIG_HOME/com.ostrane.Kavelin.Mac.plist.
std::string suitePath();

// What the main application records before it changes the hardware, written with kavelin-sim as
// another process writes it (a failure of the test when the tool fails).
void recordMutes(const std::string& details, std::vector<std::string> speakers);
void recordBluetoothCut();

// The mute records as a fresh process reads them; none where a key is absent.
struct MuteRecords {
  std::optional<std::string> details;
  std::optional<std::vector<std::string>> speakers;
};
MuteRecords muteRecords();
// The cut flag as a fresh reader finds it: "1", "0", or empty when absent.
std::string cutFlag();

// Grows the suite to exactly `total` bytes with a data value under the key "Padding", as a
// main application with a large value of its own leaves it (a failure of the test when it
// cannot).
void padSuiteTo(std::size_t total);

// Adds a value in an encoding given byte for byte, one the property-list constructors do not
// make but another writer may have left; returns its index.
std::uint32_t addEncoded(platform::PropertyList& list, const std::string& encoding);

}  // namespace testing_support
