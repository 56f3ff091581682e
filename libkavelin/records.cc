// The record operations: each one read-modify-write of the suite through the store's own
// update, with the guard's own decoding, merging and encoding of the records.

#include "libkavelin/records.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/preferences-linux.h"
#include "platform/processes.h"
#include "platform/utf8.h"
#include "shared/handover_marks.h"
#include "shared/mute_records.h"
#include "shared/shared_preferences.h"
#include "shared/uid.h"

namespace libkavelin {
namespace {

using kavelin::MuteRecords;
using kavelin::OutputMuteRule::Record;

// Changes the records; true when that changed them.
using Edit = std::function<bool(MuteRecords&)>;

// The records as the guard reads them, or none when a key holds what the guard cannot read:
// a write would replace what it does not understand.
std::optional<MuteRecords> readRecords(platform::UserDefaults& suite) {
  std::optional<std::vector<std::uint8_t>> details = suite.dataForKey(kavelin::kMutedOutputDetailsKey);
  std::optional<std::vector<std::string>> speakers = suite.stringArrayForKey(kavelin::kMutedSpeakersKey);
  if (!details && platform::hasValue(suite, kavelin::kMutedOutputDetailsKey)) return std::nullopt;
  if (!speakers && platform::hasValue(suite, kavelin::kMutedSpeakersKey)) return std::nullopt;
  std::optional<MuteRecords> detailed = details ? kavelin::decodeMuteRecordDetails(*details) : MuteRecords{};
  if (!detailed) return std::nullopt;
  return kavelin::mergeMuteRecords(std::move(*detailed), speakers);
}

int changeRecords(platform::Files& files, std::string_view uid, const Edit& edit) {
  if (!platform::isWellFormedUtf8(uid)) return EILSEQ;
  return platform::updateSuite(files, kavelin::kSharedSuiteName, [&](platform::UserDefaults& suite) {
    std::optional<MuteRecords> records = readRecords(suite);
    if (!records) return EBADMSG;
    if (!edit(*records)) return 0;
    std::erase_if(*records, [](const Record& record) { return record.mutedElements.empty() && record.volumes.empty(); });
    // Both keys or neither: saveMuteRecords would keep the old details beside a new UID list.
    return kavelin::storeMuteRecords(*records, suite) ? 0 : EILSEQ;
  });
}

// Whether the record is of the device `canonical` names (see kavelin::canonicalUid).
bool isOf(const Record& record, const std::string& canonical) { return kavelin::canonicalUid(record.uid) == canonical; }

Record* recordOf(MuteRecords& records, std::string_view uid) {
  const std::string canonical = kavelin::canonicalUid(uid);
  for (Record& record : records) {
    if (isOf(record, canonical)) return &record;
  }
  return nullptr;
}

// The device's record, a new one at the end when it has none.
Record& recordFor(MuteRecords& records, std::string_view uid) {
  if (Record* record = recordOf(records, uid)) return *record;
  records.push_back(Record{std::string(uid), {}, {}, std::nullopt});
  return records.back();
}

// Applies `change` to every record of the device; true when it changed any.
bool forEachRecordOf(MuteRecords& records, std::string_view uid, const std::function<bool(Record&)>& change) {
  const std::string canonical = kavelin::canonicalUid(uid);
  bool changed = false;
  for (Record& record : records) {
    if (isOf(record, canonical)) changed = change(record) || changed;
  }
  return changed;
}

// A log for the mark file's writer, whose lines are the guard's: the library reports through
// its results instead.
class NoLog final : public platform::Log {
 public:
  void write(std::string_view) override {}
};

}  // namespace

int recordMute(platform::Files& files, std::string_view uid, std::uint32_t element) {
  return changeRecords(files, uid, [&](MuteRecords& records) {
    Record& record = recordFor(records, uid);
    if (std::find(record.mutedElements.begin(), record.mutedElements.end(), element) != record.mutedElements.end()) {
      return false;
    }
    record.mutedElements.push_back(element);
    return true;
  });
}

int recordVolume(platform::Files& files, std::string_view uid, std::uint32_t element, float original) {
  if (!std::isfinite(original)) return EINVAL;
  return changeRecords(files, uid, [&](MuteRecords& records) {
    Record& record = recordFor(records, uid);
    // The first original is the one from before the application lowered the volume.
    for (const Record::Volume& volume : record.volumes) {
      if (volume.element == element) return false;
    }
    record.volumes.push_back({element, original});
    return true;
  });
}

int forgetMute(platform::Files& files, std::string_view uid, std::uint32_t element) {
  return changeRecords(files, uid, [&](MuteRecords& records) {
    return forEachRecordOf(records, uid, [&](Record& record) { return std::erase(record.mutedElements, element) > 0; });
  });
}

int forgetVolume(platform::Files& files, std::string_view uid, std::uint32_t element) {
  return changeRecords(files, uid, [&](MuteRecords& records) {
    return forEachRecordOf(records, uid, [&](Record& record) {
      return std::erase_if(record.volumes, [&](const Record::Volume& volume) { return volume.element == element; }) > 0;
    });
  });
}

int forgetDevice(platform::Files& files, std::string_view uid) {
  return changeRecords(files, uid, [&](MuteRecords& records) {
    const std::string canonical = kavelin::canonicalUid(uid);
    return std::erase_if(records, [&](const Record& record) { return isOf(record, canonical); }) > 0;
  });
}

int recordBluetoothCut(platform::Files& files, bool cut) {
  return platform::updateSuite(files, kavelin::kSharedSuiteName, [&](platform::UserDefaults& suite) {
    if (suite.boolForKey(kavelin::kBluetoothCutKey) != cut) suite.setBool(cut, kavelin::kBluetoothCutKey);
    return 0;
  });
}

int handOver(platform::Files& files, pid_t oldInstance) {
  if (oldInstance <= 1) return EINVAL;
  std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
  NoLog log;
  return kavelin::addHandoverMarks({static_cast<std::int32_t>(oldInstance)}, files, *processes, log).error;
}

}  // namespace libkavelin
