// The mute-record decoder: what it reads, saved and read again, gives the same records,
// and the saved form is stable.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "shared/mute_records.h"

namespace {

using kavelin::MuteRecords;

// Equal field by field, the originals by their bits, so that -0.0 and 0.0 differ.
bool sameRecords(const MuteRecords& a, const MuteRecords& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].uid != b[i].uid || a[i].mutedElements != b[i].mutedElements ||
        a[i].failedAtPowerOn != b[i].failedAtPowerOn || a[i].volumes.size() != b[i].volumes.size()) {
      return false;
    }
    for (std::size_t k = 0; k < a[i].volumes.size(); ++k) {
      if (a[i].volumes[k].element != b[i].volumes[k].element ||
          std::bit_cast<std::uint32_t>(a[i].volumes[k].original) !=
              std::bit_cast<std::uint32_t>(b[i].volumes[k].original)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::require;
  std::vector<std::uint8_t> text(data, data + size);

  std::optional<MuteRecords> records = kavelin::decodeMuteRecordDetails(text);
  if (!records) return 0;

  std::optional<std::vector<std::uint8_t>> saved = kavelin::encodeMuteRecordDetails(*records);
  require(saved.has_value(), "records that were read can be saved");
  std::optional<MuteRecords> again = kavelin::decodeMuteRecordDetails(*saved);
  require(again.has_value(), "the saved form reads back");
  require(sameRecords(*records, *again), "the records read, saved and read again are the same");
  require(kavelin::encodeMuteRecordDetails(*again) == saved, "saving the same records gives the same bytes");
  return 0;
}
