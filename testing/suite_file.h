#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/property_list.h"

// The preferences suite's file as the tests set it up.
namespace testing_support {

// $XDG_CONFIG_HOME/com.ostrane.Kavelin.Mac.plist.
std::string suitePath();

// Grows the suite to exactly `total` bytes with a data value under the key "Padding", as a
// main application with a large value of its own leaves it (a failure of the test when it
// cannot).
void padSuiteTo(std::size_t total);

// Adds a value in an encoding given byte for byte, one the property-list constructors do not
// make but another writer may have left; returns its index.
std::uint32_t addEncoded(platform::PropertyList& list, const std::string& encoding);

}  // namespace testing_support
