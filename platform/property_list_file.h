#pragma once

// Property-list files: reading them (binary or XML) with the checks that keep a hostile file
// from harming the process, writing them in binary form, and the few value operations the
// preferences store needs. The only unit that calls the property-list library, except the
// tools and tests that build or show values of their own.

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

namespace platform {

struct PlistFree {
  void operator()(plist_t node) const;
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// The items of an array in order. The library finds an item of an array it has read by
// walking from the first one, so asking for each by its index takes time quadratic in the size.
std::vector<plist_t> arrayItems(plist_t array);

// The property list in `bytes` (binary or XML); none when they are not one, or when its
// nesting or size is beyond what the library can read, copy, write and free safely.
PlistNode parsePropertyList(std::span<const std::uint8_t> bytes);

// The binary form of a property list; empty when the library cannot write it.
std::string binaryPropertyList(plist_t node);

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

// Reads the file through `files` alone, so that a fault can be injected at each call. Anything
// but a regular file (a FIFO, a device, a folder) is unreadable, and is never read from.
SuiteFile readSuiteFile(Files& files, const std::string& path);

// Replaces the file atomically with `dictionary` in binary form, with exactly `mode`,
// creating the folder when missing.
bool writeSuiteFile(Files& files, const std::string& path, plist_t dictionary, mode_t mode);

// The values the store reads and writes, so that the store itself never calls the library.
PlistNode newDictionary();
PlistNode booleanValue(bool value);
PlistNode dataValue(std::span<const std::uint8_t> bytes);
PlistNode stringArrayValue(const std::vector<std::string>& strings);

// The value under `key`; null when absent or when `dictionary` is not one.
plist_t dictionaryItem(plist_t dictionary, std::string_view key);
// Sets a copy of `value` under `key`.
void setDictionaryItem(plist_t dictionary, std::string_view key, plist_t value);
// Removes `key`; false when it was absent.
bool removeDictionaryItem(plist_t dictionary, std::string_view key);

// A Boolean as itself, an integer or real as non-zero; none for other types.
std::optional<bool> numericTruth(plist_t value);
// A string's text; none for other types.
std::optional<std::string_view> stringText(plist_t value);
// A data value's bytes; none for other types.
std::optional<std::vector<std::uint8_t>> dataBytes(plist_t value);
// An array whose items are all strings; none for anything else.
std::optional<std::vector<std::string>> stringArray(plist_t value);

}  // namespace platform
