#pragma once

// What the Linux preferences store offers beyond the Preferences interface, for the tools
// and tests that look at a suite's file directly.

#include <functional>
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

// Whether the key holds a value, of any type, for a handle of the system store (false for a
// handle of another store).
bool hasValue(UserDefaults& defaults, std::string_view key);

// One change of a suite by a process that shares it with others writing at the same time (the
// main application's threads and processes, the guard): under the suite's lock (lockQueued),
// reads the file, hands `change` a handle on it, and writes what the handle was given, every
// other key kept as it was. `change` gives 0 to go on or an errno to stop with nothing written;
// it may run twice, first on a read without the lock, since a change that changes nothing
// neither takes the lock nor writes (nor makes a folder). 0, or: `change`'s errno; ENOENT when
// the suite has no location; the read's errno, or EBADMSG when no call failed, for a file that
// is there and cannot be read (not a regular file, past kMaxFileSize, not a property list
// holding a dictionary), which is never replaced; the replacement's errno (EFBIG past the bound).
int updateSuite(Files& files, std::string_view suiteName, const std::function<int(UserDefaults&)>& change);

}  // namespace platform
