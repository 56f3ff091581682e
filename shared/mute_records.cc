#include "shared/mute_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/utf8.h"
#include "shared/uid.h"

namespace kavelin {

namespace {

using Json = nlohmann::json;
using OutputMuteRule::Record;

// The number a JSON number's text names, when that is a whole number in the unsigned 32-bit
// range. Judged from the digits and the exponent, not from the double the parser made, which
// rounds 1.0000000000000001 to 1 and 1e-400 to 0. The text has already passed the parser's
// grammar; its decimal point is whatever the C locale's is, so any byte that is no digit and
// no exponent mark counts as one.
std::optional<std::uint32_t> wholeNumberOf(std::string_view text) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  // The mantissa's digits with the leading zeros dropped, kept as a view, and the count of
  // those that stand after the decimal point.
  std::size_t firstSignificant = std::string_view::npos;
  std::size_t lastNonZero = std::string_view::npos;
  std::int64_t fractionDigits = 0;
  std::int64_t digitsAfterLastNonZero = 0;
  bool inFraction = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    const char c = text[at];
    if (!isDigit(c)) {
      inFraction = true;
      continue;
    }
    if (inFraction) ++fractionDigits;
    if (c != '0') {
      if (firstSignificant == std::string_view::npos) firstSignificant = at;
      lastNonZero = at;
      digitsAfterLastNonZero = 0;
    } else if (firstSignificant != std::string_view::npos) {
      ++digitsAfterLastNonZero;
    }
  }
  // Zero in any spelling, "-0" and "0e-400" included.
  if (firstSignificant == std::string_view::npos) return 0u;
  if (negative) return std::nullopt;

  // The exponent, saturated: beyond this bound every answer is the same, since no text that
  // fits in memory has that many digits to make up for it.
  constexpr std::int64_t kExponentBound = std::int64_t{1} << 48;
  std::int64_t exponent = 0;
  if (at < text.size()) {
    ++at;
    bool negativeExponent = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negativeExponent = text[at++] == '-';
    for (; at < text.size() && isDigit(text[at]); ++at) {
      exponent = std::min(exponent * 10 + (text[at] - '0'), kExponentBound);
    }
    if (negativeExponent) exponent = -exponent;
  }

  // value = significant digits (no trailing zeros) × 10^scale
  const std::int64_t scale = exponent - fractionDigits + digitsAfterLastNonZero;
  if (scale < 0) return std::nullopt;  // a non-zero digit stands after the decimal point
  std::uint64_t value = 0;
  std::int64_t digitCount = 0;
  for (std::size_t i = firstSignificant; i <= lastNonZero; ++i) {
    if (!isDigit(text[i])) continue;
    if (++digitCount > 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (digitCount + scale > 10) return std::nullopt;
  for (std::int64_t i = 0; i < scale; ++i) value *= 10;
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Reads the stored form straight from the parser's events, so that the text is checked
// as it is read and each number is seen as it was written.
class DetailsReader final : public nlohmann::json_sax<Json> {
 public:
  // Whether the whole array has been read; then take() gives its records.
  bool finished() const { return place_ == Place::done; }
  MuteRecords take() { return std::move(records_); }

  bool null() override { return scalar(Scalar::null); }
  bool boolean(bool value) override {
    if (skipping() || place_ != Place::recordValue || member_ != kFailedAtPowerOn) return scalar(Scalar::other);
    record_.failedAtPowerOn = value;
    place_ = Place::record;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    // The parser gives a signed integer only for text with a minus sign: this zero was "-0".
    const std::optional<std::uint32_t> element =
        value >= 0 && value <= kMaxElement ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value))
                                           : std::nullopt;
    return number(element, value == 0 ? -0.0f : static_cast<float>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    const std::optional<std::uint32_t> element =
        value <= kMaxElement ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value)) : std::nullopt;
    return number(element, static_cast<float>(value));
  }
  bool number_float(number_float_t value, const string_t& text) override {
    return number(wholeNumberOf(text), floatOf(value, text));
  }
  bool string(string_t& value) override {
    if (skipping() || place_ != Place::recordValue || member_ != kUid) return scalar(Scalar::other);
    record_.uid = std::move(value);
    place_ = Place::record;
    return true;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skipping() || isUnknownMemberValue()) return skip();
    if (place_ == Place::list) {
      record_ = {};
      seen_ = 0;
      place_ = Place::record;
      return true;
    }
    if (place_ == Place::volumes) {
      volume_ = {};
      seen_ &= kRecordMembersMask;
      place_ = Place::volume;
      return true;
    }
    return false;
  }
  bool key(string_t& name) override {
    if (skipping()) return true;
    if (place_ == Place::record) {
      member_ = memberIndex(name, kRecordMembers, 0);
      place_ = Place::recordValue;
    } else if (place_ == Place::volume) {
      member_ = memberIndex(name, kVolumeMembers, kElement);
      place_ = Place::volumeValue;
    } else {
      return false;
    }
    if (member_ < 0) return true;
    // Which of two values a reader would take is not agreed among JSON readers, so a
    // record or volume that names one of its own members twice is ambiguous.
    const unsigned bit = 1u << member_;
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }
  bool end_object() override {
    if (skipping()) return unskip();
    if (place_ == Place::record) {
      if ((seen_ & kRequiredRecordMembers) != kRequiredRecordMembers) return false;
      records_.push_back(std::move(record_));
      place_ = Place::list;
      return true;
    }
    if (place_ == Place::volume) {
      if ((seen_ & kRequiredVolumeMembers) != kRequiredVolumeMembers) return false;
      record_.volumes.push_back(volume_);
      place_ = Place::volumes;
      return true;
    }
    return false;
  }
  bool start_array(std::size_t) override {
    if (skipping() || isUnknownMemberValue()) return skip();
    if (place_ == Place::top) {
      place_ = Place::list;
      return true;
    }
    if (place_ == Place::recordValue && member_ == kMutedElements) {
      place_ = Place::elements;
      return true;
    }
    if (place_ == Place::recordValue && member_ == kVolumes) {
      place_ = Place::volumes;
      return true;
    }
    return false;
  }
  bool end_array() override {
    if (skipping()) return unskip();
    if (place_ == Place::list) {
      place_ = Place::done;
      return true;
    }
    if (place_ == Place::elements || place_ == Place::volumes) {
      place_ = Place::record;
      return true;
    }
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

 private:
  enum class Place { top, list, record, recordValue, elements, volumes, volume, volumeValue, done };
  enum class Scalar { null, other };

  // Member indexes, one bit each in seen_: the record's first, then the volume's.
  static constexpr int kUid = 0, kMutedElements = 1, kVolumes = 2, kFailedAtPowerOn = 3, kElement = 4,
                       kOriginal = 5;
  static constexpr std::string_view kRecordMembers[] = {"uid", "mutedElements", "volumes", "failedAtPowerOn"};
  static constexpr std::string_view kVolumeMembers[] = {"element", "original"};
  static constexpr unsigned kRecordMembersMask = 0b1111;
  static constexpr unsigned kRequiredRecordMembers = 0b0111;
  static constexpr unsigned kRequiredVolumeMembers = 0b110000;
  static constexpr std::uint32_t kMaxElement = std::numeric_limits<std::uint32_t>::max();

  template <std::size_t N>
  static int memberIndex(const std::string& name, const std::string_view (&names)[N], int first) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return first + static_cast<int>(i);
    }
    return -1;
  }

  // The float nearest to the number as written, or none beyond the float range.
  static std::optional<float> floatOf(double value, const std::string& text) {
    float result = 0.0f;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), result);
    if (read.ec == std::errc() && read.ptr == text.data() + text.size()) return result;
    if (read.ec == std::errc::result_out_of_range && read.ptr == text.data() + text.size()) {
      // Too small for the smallest subnormal rounds to zero; too large is out of range.
      if (std::fabs(value) < 1.0) return std::signbit(value) ? -0.0f : 0.0f;
      return std::nullopt;
    }
    // Text the reader spelled its own way: round its value instead. From halfway between
    // the largest float and the next power of two on, rounding gives infinity.
    const double limit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
    if (!(std::fabs(value) < limit)) return std::nullopt;
    return static_cast<float>(value);
  }

  bool skipping() const { return skipDepth_ > 0; }
  bool isUnknownMemberValue() const {
    return (place_ == Place::recordValue || place_ == Place::volumeValue) && member_ < 0;
  }
  bool skip() {
    ++skipDepth_;
    return true;
  }
  bool unskip() {
    if (--skipDepth_ == 0) afterValue();
    return true;
  }
  void afterValue() { place_ = place_ == Place::volumeValue ? Place::volume : Place::record; }

  bool scalar(Scalar kind) {
    if (skipping()) return true;
    if (isUnknownMemberValue()) {
      afterValue();
      return true;
    }
    // Null stands for a missing "failedAtPowerOn"; a required member may not be null.
    if (kind == Scalar::null && place_ == Place::recordValue && member_ == kFailedAtPowerOn) {
      place_ = Place::record;
      return true;
    }
    return false;
  }

  bool number(std::optional<std::uint32_t> element, std::optional<float> original) {
    if (skipping() || isUnknownMemberValue()) return scalar(Scalar::other);
    if (place_ == Place::elements) {
      if (!element) return false;
      record_.mutedElements.push_back(*element);
      return true;
    }
    if (place_ == Place::volumeValue && member_ == kElement) {
      if (!element) return false;
      volume_.element = *element;
      place_ = Place::volume;
      return true;
    }
    if (place_ == Place::volumeValue && member_ == kOriginal) {
      if (!original) return false;
      volume_.original = *original;
      place_ = Place::volume;
      return true;
    }
    return false;
  }

  Place place_ = Place::top;
  int member_ = -1;
  unsigned seen_ = 0;
  int skipDepth_ = 0;
  Record record_;
  Record::Volume volume_;
  MuteRecords records_;
};

// A JSON string literal, or none for text that is not UTF-8 (JSON has no form for it).
std::optional<std::string> stringLiteral(const std::string& text) {
  if (!platform::isWellFormedUtf8(text)) return std::nullopt;
  // Checked above, so the handler is never needed; "ignore" keeps dump from throwing.
  return Json(text).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::ignore);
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
  // A NUL byte is never valid JSON, but the parser takes it for the end of the input and
  // would accept what comes before it.
  if (std::find(text.begin(), text.end(), std::uint8_t{0}) != text.end()) return std::nullopt;
  try {
    DetailsReader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true) ||
        !reader.finished()) {
      return std::nullopt;
    }
    return reader.take();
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
  return mergeMuteRecords(std::move(records), speakers);
}

MuteRecords mergeMuteRecords(MuteRecords records, const std::optional<std::vector<std::string>>& speakers) {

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

namespace {

std::vector<std::string> uidsOf(const MuteRecords& records) {
  std::vector<std::string> uids;
  uids.reserve(records.size());
  for (const Record& record : records) uids.push_back(record.uid);
  return uids;
}

}  // namespace

void saveMuteRecords(const MuteRecords& records, SharedPreferences& preferences) {
  // A record JSON has no form for leaves the earlier details in place.
  if (!storeMuteRecords(records, preferences)) preferences.setObject(uidsOf(records), kMutedSpeakersKey);
}

bool storeMuteRecords(const MuteRecords& records, SharedPreferences& preferences) {
  if (records.empty()) {
    preferences.removeObjectForKey(kMutedSpeakersKey);
    preferences.removeObjectForKey(kMutedOutputDetailsKey);
    return true;
  }
  const std::optional<std::vector<std::uint8_t>> text = encodeMuteRecordDetails(records);
  if (!text) return false;
  preferences.setObject(uidsOf(records), kMutedSpeakersKey);
  preferences.setObject(*text, kMutedOutputDetailsKey);
  return true;
}

}  // namespace kavelin
