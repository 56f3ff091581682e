#include "shared/mute_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "shared/uid.h"

namespace kavelin {

namespace {

using Json = nlohmann::json;
using OutputMuteRule::Record;

// The member names the stored form gives meaning to, per kind of object.
constexpr std::string_view kRecordMembers[] = {"uid", "mutedElements", "volumes", "failedAtPowerOn"};
constexpr int kVolumesMember = 2;
constexpr std::string_view kVolumeMembers[] = {"element", "original"};

// Watches the parse for a member that an object names twice. Which of two values a reader
// takes is not agreed between JSON readers, so a record or volume that repeats one of its
// own members is ambiguous and the text counts as unreadable. Repeats among the members
// that are skipped anyway, and inside them, do no harm and are let through.
class RepeatedMemberWatch {
 public:
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames_.push_back({roleOfNew(/*isObject=*/true), -1, 0});
        break;
      case Json::parse_event_t::array_start:
        frames_.push_back({roleOfNew(/*isObject=*/false), -1, 0});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::key:
        noteKey(parsed.get_ref<const std::string&>());
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

  bool repeated() const { return repeated_; }

 private:
  void noteKey(const std::string& name) {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    frame.lastKnownMember = -1;
    if (frame.role == Role::record) {
      frame.lastKnownMember = indexOf(kRecordMembers, name);
    } else if (frame.role == Role::volume) {
      frame.lastKnownMember = indexOf(kVolumeMembers, name);
    }
    if (frame.lastKnownMember < 0) return;
    const unsigned bit = 1u << frame.lastKnownMember;
    if (frame.seen & bit) repeated_ = true;
    frame.seen |= bit;
  }

  enum class Role { list, record, volumes, volume, other };
  struct Frame {
    Role role;
    int lastKnownMember;
    unsigned seen;
  };

  template <std::size_t N>
  static int indexOf(const std::string_view (&names)[N], const std::string& name) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }

  Role roleOfNew(bool isObject) const {
    if (frames_.empty()) return isObject ? Role::other : Role::list;
    const Frame& parent = frames_.back();
    if (parent.role == Role::list && isObject) return Role::record;
    if (parent.role == Role::record && !isObject && parent.lastKnownMember == kVolumesMember) {
      return Role::volumes;
    }
    if (parent.role == Role::volumes && isObject) return Role::volume;
    return Role::other;
  }

  std::vector<Frame> frames_;
  bool repeated_ = false;
};

// The whole text as one JSON value, or none. A NUL byte is never valid JSON, but the
// library would take it for the end of the input and accept what comes before it.
std::optional<Json> parseStrictly(const std::vector<std::uint8_t>& text) {
  if (std::find(text.begin(), text.end(), std::uint8_t{0}) != text.end()) return std::nullopt;
  RepeatedMemberWatch watch;
  const Json::parser_callback_t callback = std::ref(watch);
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || watch.repeated()) return std::nullopt;
  return value;
}

const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A whole number in the unsigned 32-bit range, however it is written (1, 1.0, 1e0, -0).
std::optional<std::uint32_t> readElement(const Json* value) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const std::uint64_t number = value->get<std::uint64_t>();
    if (number > kMax) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    if (number < 0 || number > static_cast<std::int64_t>(kMax)) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!(number >= 0.0 && number <= static_cast<double>(kMax))) return std::nullopt;
    if (std::trunc(number) != number) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }
  return std::nullopt;
}

// Any JSON number that rounds to a finite 32-bit float.
std::optional<float> readOriginal(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<float>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    // The reader keeps integers with a minus sign apart, so this zero was written "-0".
    if (number == 0) return -0.0f;
    return static_cast<float>(number);
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Halfway between the largest float and the next power of two: from there on
    // rounding gives infinity.
    const double limit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
    if (!(std::fabs(number) < limit)) return std::nullopt;
    return static_cast<float>(number);
  }
  return std::nullopt;
}

std::optional<Record::Volume> readVolume(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const std::optional<std::uint32_t> element = readElement(member(object, "element"));
  const std::optional<float> original = readOriginal(member(object, "original"));
  if (!element || !original) return std::nullopt;
  return Record::Volume{*element, *original};
}

std::optional<Record> readRecord(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  Record record;

  const Json* uid = member(object, "uid");
  if (uid == nullptr || !uid->is_string()) return std::nullopt;
  record.uid = uid->get<std::string>();

  const Json* mutedElements = member(object, "mutedElements");
  if (mutedElements == nullptr || !mutedElements->is_array()) return std::nullopt;
  record.mutedElements.reserve(mutedElements->size());
  for (const Json& entry : *mutedElements) {
    const std::optional<std::uint32_t> element = readElement(&entry);
    if (!element) return std::nullopt;
    record.mutedElements.push_back(*element);
  }

  const Json* volumes = member(object, "volumes");
  if (volumes == nullptr || !volumes->is_array()) return std::nullopt;
  record.volumes.reserve(volumes->size());
  for (const Json& entry : *volumes) {
    const std::optional<Record::Volume> volume = readVolume(entry);
    if (!volume) return std::nullopt;
    record.volumes.push_back(*volume);
  }

  const Json* failedAtPowerOn = member(object, "failedAtPowerOn");
  if (failedAtPowerOn != nullptr && !failedAtPowerOn->is_null()) {
    if (!failedAtPowerOn->is_boolean()) return std::nullopt;
    record.failedAtPowerOn = failedAtPowerOn->get<bool>();
  }
  return record;
}

// A JSON string literal, or none for text that is not UTF-8 (JSON has no form for it).
std::optional<std::string> stringLiteral(const std::string& text) {
  try {
    return Json(text).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename Number>
void appendNumber(std::string& out, Number number) {
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

bool appendRecord(std::string& out, const Record& record) {
  const std::optional<std::string> uid = stringLiteral(record.uid);
  if (!uid) return false;
  out += "{\"uid\":";
  out += *uid;
  out += ",\"mutedElements\":[";
  for (std::size_t i = 0; i < record.mutedElements.size(); ++i) {
    if (i > 0) out += ',';
    appendNumber(out, record.mutedElements[i]);
  }
  out += "],\"volumes\":[";
  for (std::size_t i = 0; i < record.volumes.size(); ++i) {
    const Record::Volume& volume = record.volumes[i];
    if (!std::isfinite(volume.original)) return false;
    if (i > 0) out += ',';
    out += "{\"element\":";
    appendNumber(out, volume.element);
    out += ",\"original\":";
    // Shortest digits that read back as the same float: 0.1 as 0.1, 1.0 as 1, -0.0 as -0.
    appendNumber(out, volume.original);
    out += '}';
  }
  out += ']';
  if (record.failedAtPowerOn) {
    out += ",\"failedAtPowerOn\":";
    out += *record.failedAtPowerOn ? "true" : "false";
  }
  out += '}';
  return true;
}

}  // namespace

std::optional<MuteRecords> decodeMuteRecordDetails(const std::vector<std::uint8_t>& text) {
  try {
    const std::optional<Json> document = parseStrictly(text);
    if (!document || !document->is_array()) return std::nullopt;
    MuteRecords records;
    records.reserve(document->size());
    for (const Json& object : *document) {
      std::optional<Record> record = readRecord(object);
      if (!record) return std::nullopt;
      records.push_back(std::move(*record));
    }
    return records;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> encodeMuteRecordDetails(const MuteRecords& records) {
  try {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) out += ',';
      if (!appendRecord(out, records[i])) return std::nullopt;
    }
    out += ']';
    return std::vector<std::uint8_t>(out.begin(), out.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

MuteRecords decodeMuteRecords(const std::optional<std::vector<std::uint8_t>>& details,
                              const std::optional<std::vector<std::string>>& speakers) {
  MuteRecords records;
  if (details) records = decodeMuteRecordDetails(*details).value_or(MuteRecords{});

  std::unordered_set<std::string> knownUids;
  knownUids.reserve(records.size() + (speakers ? speakers->size() : 0));
  for (const Record& record : records) knownUids.insert(canonicalUid(record.uid));
  if (speakers) {
    for (const std::string& uid : *speakers) {
      if (!knownUids.insert(canonicalUid(uid)).second) continue;
      records.push_back(Record{uid, {0}, {}, std::nullopt});
    }
  }

  std::erase_if(records, [](const Record& record) {
    return record.mutedElements.empty() && record.volumes.empty();
  });
  return records;
}

MuteRecords loadMuteRecords(SharedPreferences& preferences) {
  const std::optional<std::vector<std::uint8_t>> details = preferences.dataForKey(kMutedOutputDetailsKey);
  const std::optional<std::vector<std::string>> speakers = preferences.stringArrayForKey(kMutedSpeakersKey);
  return decodeMuteRecords(details, speakers);
}

void saveMuteRecords(const MuteRecords& records, SharedPreferences& preferences) {
  if (records.empty()) {
    preferences.removeObjectForKey(kMutedSpeakersKey);
    preferences.removeObjectForKey(kMutedOutputDetailsKey);
    return;
  }
  std::vector<std::string> uids;
  uids.reserve(records.size());
  for (const Record& record : records) uids.push_back(record.uid);
  preferences.setObject(uids, kMutedSpeakersKey);
  // A record JSON has no form for leaves the earlier details in place.
  if (const std::optional<std::vector<std::uint8_t>> text = encodeMuteRecordDetails(records)) {
    preferences.setObject(*text, kMutedOutputDetailsKey);
  }
}

}  // namespace kavelin
