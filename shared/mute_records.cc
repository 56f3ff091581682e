#include "shared/mute_records.h"

namespace kavelin {

// Placeholders until the stored form lands.
MuteRecords loadMuteRecords(SharedPreferences&) { return {}; }
MuteRecords decodeMuteRecords(const std::optional<std::vector<std::uint8_t>>&,
                              const std::optional<std::vector<std::string>>&) {
  return {};
}
void saveMuteRecords(const MuteRecords&, SharedPreferences&) {}
std::optional<MuteRecords> decodeMuteRecordDetails(const std::vector<std::uint8_t>&) { return std::nullopt; }
std::optional<std::vector<std::uint8_t>> encodeMuteRecordDetails(const MuteRecords&) { return std::nullopt; }

}  // namespace kavelin
