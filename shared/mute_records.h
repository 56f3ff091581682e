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

// Stores the UID list and the details, or removes both keys for an empty list.
void saveMuteRecords(const MuteRecords& records, SharedPreferences& preferences);

// The stored form of the details on its own: none when the text is unreadable / cannot be written.
std::optional<MuteRecords> decodeMuteRecordDetails(const std::vector<std::uint8_t>& text);
std::optional<std::vector<std::uint8_t>> encodeMuteRecordDetails(const MuteRecords& records);

}  // namespace kavelin
