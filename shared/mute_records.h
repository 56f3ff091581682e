#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/shared_preferences.h"

namespace kavelin {

namespace OutputMuteRule {

// The changes on one output device that are still to be undone.
struct Record {
  // One lowered volume: the element in the device's output scope and the scalar to set again.
  struct Volume {
    std::uint32_t element = 0;
    float original = 0.0f;
    bool operator==(const Volume&) const = default;
  };

  std::string uid;
  std::vector<std::uint32_t> mutedElements;
  std::vector<Volume> volumes;
  // The main application's; carried unchanged from load to save.
  std::optional<bool> failedAtPowerOn;

  bool operator==(const Record&) const = default;
};

}  // namespace OutputMuteRule

using MuteRecords = std::vector<OutputMuteRule::Record>;

// Reads both keys and decodes them. Writes nothing, logs nothing.
MuteRecords loadMuteRecords(SharedPreferences& preferences);

// The detailed records (unreadable details count as none), then one record muting element 0
// for each listed UID that no record has yet, less the records with nothing to undo.
MuteRecords decodeMuteRecords(const std::optional<std::vector<std::uint8_t>>& details,
                              const std::optional<std::vector<std::string>>& speakers);

// decodeMuteRecords's merge with the UID list and its filter, for details decoded already.
MuteRecords mergeMuteRecords(MuteRecords detailed, const std::optional<std::vector<std::string>>& speakers);

// Stores the UID list and the details, or removes both keys for an empty list.
void saveMuteRecords(const MuteRecords& records, SharedPreferences& preferences);
// The same, but for a list that JSON has no form for it stores nothing and gives false (where
// saveMuteRecords stores the new UID list beside the old details).
bool storeMuteRecords(const MuteRecords& records, SharedPreferences& preferences);

// The details' JSON text on its own. Reading gives none when any of the text is unreadable:
// not strict JSON in full, a record or volume of the wrong shape, a number out of range, or
// a record or volume that names one of its own members twice.
std::optional<MuteRecords> decodeMuteRecordDetails(const std::vector<std::uint8_t>& text);
// Compact, members in a fixed order, each original in the shortest digits that read back as
// the same float. None when JSON has no form for a record: a non-finite original, or a UID
// that is not UTF-8.
std::optional<std::vector<std::uint8_t>> encodeMuteRecordDetails(const MuteRecords& records);

}  // namespace kavelin
