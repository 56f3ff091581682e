#pragma once

// What the Linux preferences store offers beyond the Preferences interface, for the tools
// and tests that look at a suite's file directly.

#include <optional>
#include <string>
#include <string_view>

#include "platform/preferences.h"
#include "platform/property_list.h"

namespace platform {

// NSString's boolValue: after leading white space and an optional sign followed by zeros,
// the text begins with Y, y, T, t or a digit 1 to 9.
bool stringBoolValue(std::string_view text);

// $XDG_CONFIG_HOME/<suite name>.plist; none when there is no location.
std::optional<std::string> suiteFilePath(std::string_view suiteName);

// Sets a value of any type (`value.top` and all it refers to) through a handle of the system
// store, to be written on the next synchronisation like the handle's own setters; false for a
// handle of another store.
bool setPropertyListValue(UserDefaults& defaults, std::string_view key, PropertyList value);

}  // namespace platform
