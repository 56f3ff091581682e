#pragma once

// Property-list files: reading them (binary or XML), writing them in binary form, and the
// few value reads the preferences store needs, all on the values of property_list.h.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/property_list.h"

namespace platform {

// The property list in `bytes`, binary or XML; none when they are not one.
std::optional<PropertyList> parsePropertyList(std::span<const std::uint8_t> bytes);

enum class SuiteFileState {
  missing,     // an empty suite, which may be created
  unreadable,  // exists but is not a dictionary we can read: reads as empty, never replaced
  dictionary,
};

struct SuiteFile {
  SuiteFileState state = SuiteFileState::missing;
  std::optional<PropertyList> dictionary;  // set only for SuiteFileState::dictionary
  mode_t mode = 0600;                      // the existing file's permission bits
  int error = 0;                           // unreadable: the errno of the failed read, if one failed
};

// Reads the file through `files` alone, so that a fault can be injected at each call. Anything
// but a regular file (a FIFO, a device, a folder) is unreadable, and is never read from.
SuiteFile readSuiteFile(Files& files, const std::string& path);
// The same for contents already read from `path` (its mode is still asked of `files`).
SuiteFile suiteFileOf(Files& files, const std::string& path, const FileContents& contents);

// Replaces the file atomically with `dictionary` in binary form, with exactly `mode`,
// creating the folder when missing.
ReplaceResult writeSuiteFile(Files& files, const std::string& path, const PropertyList& dictionary, mode_t mode);

// A list whose top is a single value, as the store keeps a change until it is written.
PropertyList booleanValue(bool value);
PropertyList dataValueList(std::span<const std::uint8_t> bytes);
PropertyList stringArrayValue(const std::vector<std::string>& strings);

// A Boolean as itself, an integer (of any width) or real as non-zero; none for other types.
std::optional<bool> numericTruth(const PropertyList& list, std::uint32_t object);
// A data value's bytes; none for other types.
std::optional<std::vector<std::uint8_t>> dataBytes(const PropertyList& list, std::uint32_t object);
// An array whose items are all strings, each whole (NULs and lone surrogates kept); none for
// anything else.
std::optional<std::vector<std::string>> stringArray(const PropertyList& list, std::uint32_t object);

}  // namespace platform
