#pragma once

// The property-list files behind the Linux preferences store, for the store itself and for
// the tools and tests that look at a suite's file directly.

#include <plist/plist.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/preferences.h"

namespace platform {

struct PlistFree {
  void operator()(plist_t node) const;
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// The items of an array in order. The library finds an item of an array it has read by
// walking from the first one, so asking for each by its index takes time quadratic in the size.
std::vector<plist_t> arrayItems(plist_t array);

// NSString's boolValue: after leading white space and an optional sign followed by zeros,
// the text begins with Y, y, T, t or a digit 1 to 9.
bool stringBoolValue(std::string_view text);

// The property list in `bytes` (binary or XML); none when they are not one, or when its
// nesting or size is beyond what the library can read, copy, write and free safely.
PlistNode parsePropertyList(std::span<const std::uint8_t> bytes);

// The binary form of a property list; empty when the library cannot write it.
std::string binaryPropertyList(plist_t node);

// $XDG_CONFIG_HOME/<suite name>.plist; none when there is no location.
std::optional<std::string> suiteFilePath(std::string_view suiteName);

enum class SuiteFileState {
  missing,     // an empty suite, which may be created
  unreadable,  // exists but is not a dictionary we can read: reads as empty, never replaced
  dictionary,
};

struct SuiteFile {
  SuiteFileState state = SuiteFileState::missing;
  PlistNode dictionary;  // set only for SuiteFileState::dictionary
  mode_t mode = 0600;    // the existing file's permission bits
};

SuiteFile readSuiteFile(const std::string& path);

// Replaces the file atomically with `dictionary` in binary form, with exactly `mode`,
// creating the folder when missing.
bool writeSuiteFile(Files& files, const std::string& path, plist_t dictionary, mode_t mode);

// Sets a value of any type through a handle of the system store, to be written on the next
// synchronisation like the handle's own setters; false for a handle of another store.
bool setPropertyListValue(UserDefaults& defaults, std::string_view key, PlistNode value);

}  // namespace platform
