/*
 * Turns stored property list values into text, either in the manner of macOS defaults or as JSON.
 * showStored walks a value twice with a Printer: the first run only counts bytes against the
 * limit, the second writes them. The Printer keeps its own stack of open containers in place of
 * recursion and passes its output through emit, which does the counting. The functions before the
 * class give the text of single scalars. typeOfStored maps stored types to those that the commands
 * compare and name.
 */
#include "tools/kavelin-sim/defaults_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace kavelin_sim {
namespace {

using platform::PropertyList;
using platform::PropertyListType;

// 31 years with 8 leap days are 11323 days; times 86400 this gives the difference between the two
// epochs.
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

std::string quotedIfNeeded(const std::string& text) {
  // Starts false for empty text, which would otherwise vanish from the output; it is shown as a
  // pair of quotes.
  bool plain = !text.empty();
  for (char c : text) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    plain = plain && word;
  }
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    // A backslash is escaped as well as the quote, so that a written \n can be told from a real
    // newline.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    char digits[3];
    // Without the cast a negative char would be widened to an int and print more than two digits.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
    out += digits;
  }
  return out;
}

std::string realText(double number) {
  char text[64];
  // Gives the shortest text that reads back as the same double, so 0.1 stays "0.1" and 1.0 becomes
  // "1".
  auto [end, error] = std::to_chars(text, text + sizeof text, number);
  return std::string(text, error == std::errc() ? end : text);
}

std::string jsonString(const std::string& text) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw. Other
  // text beyond ASCII is kept unescaped.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The calendar form, or none when no date stands for the seconds: not finite, or beyond the
// years that time_t and struct tm hold.
std::optional<std::string> dateText(double secondsSince2001, const char* format) {
  // The bound keeps the conversion to time_t and the addition below within 64 bits; converting a
  // double that does not fit is undefined.
  if (!std::isfinite(secondsSince2001) || std::fabs(secondsSince2001) > 1e17) return std::nullopt;
  // floor goes back to the second that has begun: -0.5 gives 2000-12-31 23:59:59, while a plain
  // cast would give midnight.
  std::time_t unixTime = static_cast<std::time_t>(std::floor(secondsSince2001)) + kSecondsFrom1970To2001;
  std::tm utc{};
  if (gmtime_r(&unixTime, &utc) == nullptr) return std::nullopt;
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, format, &utc);
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

// Integers and UIDs of up to 16 bytes, every digit kept.
using Wide = unsigned __int128;

std::string decimal(Wide value) {
  std::string digits;
  // Runs at least once, so zero gives "0". The digits come out lowest first and are reversed
  // afterwards.
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Wide bigEndian(std::string_view bytes) {
  Wide value = 0;
  // Each byte moves the earlier ones up by 8 bits: 01 then 02 gives 258.
  for (char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
  return value;
}

std::string integerText(const PropertyList& list, std::uint32_t object) {
  // Signed comes first, then unsigned for values from 2^63 up; only what neither can hold is
  // worked out from its bytes.
  if (std::optional<std::int64_t> number = platform::signedValue(list, object)) return std::to_string(*number);
  if (std::optional<std::uint64_t> number = platform::unsignedValue(list, object)) return std::to_string(*number);
  // Sixteen bytes, beyond 64 bits: two's complement.
  std::string_view contents = platform::encodingOf(list, object).substr(1);
  Wide value = bigEndian(contents);
  bool negative = !contents.empty() && (static_cast<unsigned char>(contents[0]) & 0x80) != 0;
  // ~value + 1 is the magnitude. Eight ff bytes and then eight zero bytes are 2^128 - 2^64, so the
  // result is -18446744073709551616.
  return negative ? "-" + decimal(~value + 1) : decimal(value);
}

std::string uidText(const PropertyList& list, std::uint32_t object) {
  // Values within 64 bits come from the library; for the rest the byte in front of the number is
  // skipped, and there is no sign.
  if (std::optional<std::uint64_t> number = platform::uidValue(list, object)) return std::to_string(*number);
  return decimal(bigEndian(platform::encodingOf(list, object).substr(1)));  // 9 to 16 bytes
}

bool isContainer(PropertyListType type) {
  return type == PropertyListType::array || type == PropertyListType::set || type == PropertyListType::dictionary;
}

class Printer {
 public:
  Printer(const PropertyList& list, Layout layout, std::ostream* out, std::uint64_t limit)
      : list_(list), layout_(layout), out_(out), limit_(limit) {}

  // Depth first without recursion; false as soon as the limit is passed.
  bool print(std::uint32_t top) {
    // A scalar on its own gets no line end, and in the text layout a string is shown without
    // quotes.
    if (!isContainer(platform::typeOf(list_, top))) return emit(scalar(top, 0, true));
    if (!open(top, 0)) return false;
    // Each turn emits at least one byte, so the limit also bounds the number of turns, however
    // often values are shared.
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next == frame.count) {
        // Copied before pop_back destroys the frame. The pop must come before endItem, which then
        // looks at the parent to choose what follows the closed container.
        const std::size_t depth = frame.depth;
        const bool dictionary = frame.entries != nullptr;
        path_.pop_back();
        if (!pad(depth) || !emit(closer(dictionary)) || !endItem()) return false;
        continue;
      }
      const std::size_t depth = frame.depth + 1;
      // next moves on before the item is shown, because endItem compares it with count to see
      // whether this was the last one. The key is therefore at next - 1.
      const std::uint32_t child = itemAt(frame, frame.next++);
      if (!pad(depth)) return false;
      if (frame.entries != nullptr && !emit(keyText(frame.entries->at(frame.next - 1).key))) return false;
      if (isContainer(platform::typeOf(list_, child))) {
        if (!open(child, depth)) return false;  // invalidates `frame`
        continue;
      }
      if (!emit(scalar(child, depth, false)) || !endItem()) return false;
    }
    return true;
  }

 private:
  struct Frame {
    std::uint32_t object;
    std::size_t depth;
    std::size_t next;
    std::size_t count;
    // Points into entries_, whose elements stay in place when the map grows, so the pointer holds
    // while deeper dictionaries are added.
    const std::vector<platform::DictionaryEntry>* entries;  // a dictionary's; null for an array
  };

  bool emit(std::string_view text) {
    // Counted before writing: text that would pass the limit is not written at all, while reaching
    // it exactly is allowed. Without a stream this only measures.
    written_ += text.size();
    if (written_ > limit_) return false;
    if (out_ != nullptr) out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    return true;
  }

  bool pad(std::size_t depth) {
    static constexpr std::string_view kSpaces = "                                                                ";
    std::size_t left = depth * (layout_ == Layout::text ? 4 : 2);
    while (left > 0) {
      // Deep indentation goes out in pieces, so the limit can stop it early and no long string is
      // built.
      std::size_t piece = std::min(left, kSpaces.size());
      if (!emit(kSpaces.substr(0, piece))) return false;
      left -= piece;
    }
    return true;
  }

  // The store's view of a dictionary: each key once, with its first entry's value. Worked out
  // once per dictionary, however often it is shown.
  const std::vector<platform::DictionaryEntry>& entriesOf(std::uint32_t dictionary) {
    auto [found, added] = entries_.try_emplace(dictionary);
    if (added) {
      std::unordered_set<std::string> seen;
      for (platform::DictionaryEntry& entry : platform::dictionaryEntries(list_, dictionary)) {
        // With the keys a, a, b the second a is dropped. insert copies the key, so moving the
        // entry afterwards does no harm.
        if (seen.insert(entry.key).second) found->second.push_back(std::move(entry));
      }
    }
    return found->second;
  }

  std::uint32_t itemAt(const Frame& frame, std::size_t i) const {
    // Dictionaries go by the filtered entries and arrays by the raw references; open takes count
    // from the same source, which keeps i in range.
    return frame.entries != nullptr ? (*frame.entries)[i].value : list_.objects[frame.object].references[i];
  }

  // Starts a container: its opening, and a frame for its items; JSON shows an empty one as [] or {}.
  bool open(std::uint32_t object, std::size_t depth) {
    const bool dictionary = platform::typeOf(list_, object) == PropertyListType::dictionary;
    const std::vector<platform::DictionaryEntry>* entries = dictionary ? &entriesOf(object) : nullptr;
    const std::size_t count = dictionary ? entries->size() : list_.objects[object].references.size();
    // Complete in itself, so no frame is pushed, and endItem already sees the parent. At the top
    // there is no parent and the loop in print does not start.
    if (layout_ == Layout::json && count == 0) return emit(dictionary ? "{}" : "[]") && endItem();
    if (layout_ == Layout::json) {
      if (!emit(dictionary ? "{\n" : "[\n")) return false;
    } else if (!emit(dictionary ? "{\n" : "(\n")) {
      return false;
    }
    // next starts at 0, so the first turn shows the first item, or closes at once an empty
    // container in the text layout.
    path_.push_back({object, depth, 0, count, entries});
    return true;
  }

  std::string_view closer(bool dictionary) const {
    if (layout_ == Layout::json) return dictionary ? "}" : "]";
    return dictionary ? "}" : ")";
  }

  std::string keyText(const std::string& key) const {
    return layout_ == Layout::json ? jsonString(key) + ": " : quotedIfNeeded(key) + " = ";
  }

  // What follows an item just shown in the innermost open container, if any.
  bool endItem() {
    if (path_.empty()) return true;
    const Frame& frame = path_.back();
    const bool last = frame.next == frame.count;
    // The text layout ends each dictionary entry with a semicolon, the last one too. Array items,
    // and both kinds in JSON, have commas between them only.
    if (layout_ == Layout::text && frame.entries != nullptr) return emit(";\n");
    return emit(last ? "\n" : ",\n");
  }

  // A JSON object of a scalar's parts, laid out as the containers around it.
  std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& parts, std::size_t depth) const {
    std::string out = "{\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The second part is taken as finished JSON, so callers quote it themselves. At depth 1 the
      // names are indented by 4 spaces and the closing brace by 2.
      out += std::string((depth + 1) * 2, ' ') + jsonString(parts[i].first) + ": " + parts[i].second;
      out += i + 1 < parts.size() ? ",\n" : "\n";
    }
    return out + std::string(depth * 2, ' ') + "}";
  }

  std::string scalar(std::uint32_t object, std::size_t depth, bool topLevel) const {
    const bool json = layout_ == Layout::json;
    switch (platform::typeOf(list_, object)) {
      case PropertyListType::boolean: {
        bool flag = platform::boolValue(list_, object).value_or(false);
        return json ? (flag ? "true" : "false") : (flag ? "1" : "0");
      }
      case PropertyListType::integer:
        return integerText(list_, object);
      case PropertyListType::real: {
        double real = platform::realValue(list_, object).value_or(0);
        if (!json) return realText(real);
        // JSON has no infinity or NaN, so null takes their place; the text layout can still show
        // them.
        return std::isfinite(real) ? nlohmann::json(real).dump() : "null";
      }
      case PropertyListType::string: {
        std::string text = platform::stringValue(list_, object).value_or(std::string());
        if (json) return jsonString(text);
        return topLevel ? text : quotedIfNeeded(text);
      }
      case PropertyListType::data: {
        std::string_view bytes = platform::dataValue(list_, object).value_or(std::string_view());
        if (json) return jsonObject({{"data", '"' + hex(bytes) + '"'}}, depth);
        return "{length = " + std::to_string(bytes.size()) + ", bytes = 0x" + hex(bytes) + "}";
      }
      case PropertyListType::date: {
        double seconds = platform::dateValue(list_, object).value_or(0);
        std::optional<std::string> date = dateText(seconds, json ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S +0000");
        if (!json) return date ? *date : "<date: " + realText(seconds) + " seconds since 2001-01-01 00:00:00 +0000>";
        if (date) return jsonObject({{"date", jsonString(*date)}}, depth);
        // Without a calendar form the raw seconds are given as well, as a number when finite and
        // otherwise as a quoted word, which keeps the JSON valid.
        std::string number = std::isfinite(seconds) ? nlohmann::json(seconds).dump() : jsonString(realText(seconds));
        return jsonObject({{"date", "null"}, {"secondsSince2001", number}}, depth);
      }
      case PropertyListType::uid:
        if (json) return jsonObject({{"uid", uidText(list_, object)}}, depth);
        return "<CFKeyedArchiverUID>{value = " + uidText(list_, object) + "}";
      default:
        // null and fill, which no writer of suites uses
        return json ? "\"?\"" : topLevel ? "?" : quotedIfNeeded("?");
    }
  }

  const PropertyList& list_;
  Layout layout_;
  std::ostream* out_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  std::vector<Frame> path_;
  std::unordered_map<std::uint32_t, std::vector<platform::DictionaryEntry>> entries_;
};

}  // namespace

Value::Type typeOfStored(const PropertyList& list, std::uint32_t object) {
  switch (platform::typeOf(list, object)) {
    case PropertyListType::boolean: return Value::Type::boolean;
    case PropertyListType::integer: return Value::Type::integer;
    case PropertyListType::real: return Value::Type::real;
    case PropertyListType::data: return Value::Type::data;
    case PropertyListType::date: return Value::Type::date;
    case PropertyListType::uid: return Value::Type::uid;
    case PropertyListType::array:
    // A set is shown and extended like an array, so callers need not know it as a type of its own.
    case PropertyListType::set: return Value::Type::array;
    case PropertyListType::dictionary: return Value::Type::dictionary;
    default: return Value::Type::string;
  }
}

bool showStored(std::ostream& out, const PropertyList& list, std::uint32_t object, Layout layout, std::uint64_t limit) {
  // Measured first, so that nothing is printed of what would be refused.
  if (!Printer(list, layout, nullptr, limit).print(object)) return false;
  // A fresh Printer starts its count at zero, and the same walk over the same list gives the same
  // length, so this run stays within the limit too.
  return Printer(list, layout, &out, limit).print(object);
}

}  // namespace kavelin_sim
