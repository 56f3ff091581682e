// `kavelin-sim defaults`: reads and writes the main application's preferences suite in the
// manner of macOS `defaults`, through the same store the guard uses.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "shared/shared_preferences.h"
#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {
namespace {

constexpr const char* kUsage =
    "usage: kavelin-sim defaults read [KEY]\n"
    "       kavelin-sim defaults read-utf8 KEY       a data value's bytes as they are (e.g. JSON text)\n"
    "       kavelin-sim defaults write KEY -bool true|false|yes|no|1|0\n"
    "       kavelin-sim defaults write KEY -array [STRING...]\n"
    "       kavelin-sim defaults write KEY -data HEX\n"
    "       kavelin-sim defaults write KEY -data-utf8 TEXT\n"
    "       kavelin-sim defaults write KEY -string STRING\n"
    "       kavelin-sim defaults write KEY -int NUMBER\n"
    "       kavelin-sim defaults delete KEY\n";

const std::string kSuite(kavelin::kSharedSuiteName);

int usage() {
  std::cerr << kUsage;
  return 2;
}

int failure(const std::string& message) {
  std::cerr << "kavelin-sim defaults: " << message << '\n';
  return 1;
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::optional<bool> parseBool(const std::string& word) {
  std::string lower = lowercase(word);
  if (lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "0") return false;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    if (error != std::errc() || end != text.data() + at + 2) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The new value for `write`, or none when the words after the key are malformed.
std::optional<platform::PlistNode> valueToWrite(Words words) {
  const std::string& type = words[0];
  Words values = words.subspan(1);
  if (type == "-array") {
    plist_t array = plist_new_array();
    for (const std::string& text : values) plist_array_append_item(array, plist_new_string(text.c_str()));
    return platform::PlistNode(array);
  }
  if (values.size() != 1) return std::nullopt;
  const std::string& text = values[0];
  if (type == "-bool") {
    std::optional<bool> flag = parseBool(text);
    if (!flag) return std::nullopt;
    return platform::PlistNode(plist_new_bool(*flag ? 1 : 0));
  }
  if (type == "-data" || type == "-data-utf8") {
    std::optional<std::vector<std::uint8_t>> bytes =
        type == "-data" ? parseHex(text) : std::vector<std::uint8_t>(text.begin(), text.end());
    if (!bytes) return std::nullopt;
    return platform::PlistNode(plist_new_data(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (type == "-string") return platform::PlistNode(plist_new_string(text.c_str()));
  if (type == "-int") {
    std::optional<std::int64_t> number = parseInteger(text);
    if (!number) return std::nullopt;
    return platform::PlistNode(plist_new_uint(static_cast<std::uint64_t>(*number)));
  }
  return std::nullopt;
}

// --- Showing values, in the layout `defaults read` uses ---

std::string quoted(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    plain = plain && word;
  }
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void show(std::ostream& out, plist_t node, int indent, bool topLevel);

void showChildren(std::ostream& out, plist_t node, int indent) {
  std::string pad(static_cast<std::size_t>(indent + 1) * 4, ' ');
  if (PLIST_IS_ARRAY(node)) {
    const std::vector<plist_t> items = platform::arrayItems(node);
    out << "(\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out << pad;
      show(out, items[i], indent + 1, false);
      out << (i + 1 < items.size() ? ",\n" : "\n");
    }
    out << std::string(static_cast<std::size_t>(indent) * 4, ' ') << ')';
    return;
  }
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node, &iterator);
  out << "{\n";
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, iterator, &key, &value);
    if (value == nullptr) {
      std::free(key);
      break;
    }
    out << pad << quoted(key != nullptr ? key : "") << " = ";
    std::free(key);
    show(out, value, indent + 1, false);
    out << ";\n";
  }
  std::free(iterator);
  out << std::string(static_cast<std::size_t>(indent) * 4, ' ') << '}';
}

void show(std::ostream& out, plist_t node, int indent, bool topLevel) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      out << (flag != 0 ? 1 : 0);
      break;
    }
    case PLIST_UINT: {
      // libplist 2.2 does not say whether a large value was signed; the suite's are.
      std::uint64_t number = 0;
      plist_get_uint_val(node, &number);
      out << static_cast<std::int64_t>(number);
      break;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      char text[64];
      auto [end, error] = std::to_chars(text, text + sizeof text, number);
      out << std::string(text, error == std::errc() ? end : text);
      break;
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      std::string value = text != nullptr ? std::string(text, length) : std::string();
      out << (topLevel ? value : quoted(value));
      break;
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      out << "{length = " << length << ", bytes = 0x";
      for (std::uint64_t i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
        out << hex;
      }
      out << '}';
      break;
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      std::time_t unixTime = static_cast<std::time_t>(seconds) + 978307200;  // from 2001-01-01
      std::tm utc{};
      gmtime_r(&unixTime, &utc);
      char text[40];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
      out << text;
      break;
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      out << "<CFKeyedArchiverUID>{value = " << value << '}';
      break;
    }
    case PLIST_ARRAY:
    case PLIST_DICT:
      showChildren(out, node, indent);
      break;
    default:
      out << "?";
      break;
  }
}

// The suite's file as the store reads it.
platform::SuiteFile readSuiteAt(const std::string& path) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  return platform::readSuiteFile(*files, path);
}

int readCommand(Words words) {
  std::optional<std::string> path = platform::suiteFilePath(kSuite);
  if (!path) return failure("no location for the suite " + kSuite);
  platform::SuiteFile file = readSuiteAt(*path);
  if (file.state == platform::SuiteFileState::missing) return failure("Domain " + kSuite + " does not exist");
  if (file.state == platform::SuiteFileState::unreadable) return failure(*path + " is not a property list");
  plist_t value = file.dictionary.get();
  if (words.size() == 2) {
    value = plist_dict_get_item(value, words[1].c_str());
    if (value == nullptr) {
      return failure("The domain/default pair of (" + kSuite + ", " + words[1] + ") does not exist");
    }
  }
  std::ostringstream text;
  show(text, value, 0, true);
  std::cout << text.str() << '\n';
  return 0;
}

int readUtf8Command(const std::string& key) {
  std::optional<std::string> path = platform::suiteFilePath(kSuite);
  platform::SuiteFile file = path ? readSuiteAt(*path) : platform::SuiteFile{};
  plist_t value = file.dictionary ? plist_dict_get_item(file.dictionary.get(), key.c_str()) : nullptr;
  if (value == nullptr) return failure("The domain/default pair of (" + kSuite + ", " + key + ") does not exist");
  if (plist_get_node_type(value) != PLIST_DATA) return failure(key + " does not hold data");
  std::uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(value, &length);
  std::cout.write(bytes, static_cast<std::streamsize>(length)) << '\n';
  return 0;
}

// Runs a change through the store as the guard does: synchronize, open, change, synchronize.
template <typename Change>
int changeSuite(Change change) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  preferences->appSynchronize(kSuite);
  std::unique_ptr<platform::UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  if (!defaults) return failure("no location for the suite " + kSuite);
  if (int status = change(*defaults); status != 0) return status;
  if (!preferences->appSynchronize(kSuite)) {
    std::optional<std::string> path = platform::suiteFilePath(kSuite);
    return failure("could not write " + path.value_or(kSuite) + "; it is left as it was");
  }
  return 0;
}

int writeCommand(Words words) {
  std::optional<platform::PlistNode> value = valueToWrite(words.subspan(2));
  if (!value) return usage();
  const std::string& key = words[1];
  return changeSuite([&](platform::UserDefaults& defaults) {
    return platform::setPropertyListValue(defaults, key, std::move(*value)) ? 0 : failure("cannot write " + key);
  });
}

int deleteCommand(const std::string& key) {
  std::optional<std::string> path = platform::suiteFilePath(kSuite);
  platform::SuiteFile file = path ? readSuiteAt(*path) : platform::SuiteFile{};
  if (!file.dictionary || plist_dict_get_item(file.dictionary.get(), key.c_str()) == nullptr) {
    return failure("The domain/default pair of (" + kSuite + ", " + key + ") does not exist");
  }
  return changeSuite([&](platform::UserDefaults& defaults) {
    defaults.removeObjectForKey(key);
    return 0;
  });
}

}  // namespace

int defaultsCommand(Words words) {
  if (words.empty()) return usage();
  const std::string& verb = words[0];
  if (verb == "read" && words.size() <= 2) return readCommand(words);
  if (verb == "read-utf8" && words.size() == 2) return readUtf8Command(words[1]);
  if (verb == "write" && words.size() >= 3) return writeCommand(words);
  if (verb == "delete" && words.size() == 2) return deleteCommand(words[1]);
  return usage();
}

}  // namespace kavelin_sim
