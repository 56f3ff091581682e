// `kavelin-sim defaults`: reads and writes the main application's preferences suite in the
// manner of macOS `defaults`, through the same store the guard uses.

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "platform/property_list.h"
#include "platform/property_list_file.h"
#include "shared/shared_preferences.h"
#include "tools/kavelin-sim/commands.h"
#include "tools/kavelin-sim/defaults_value.h"
#include "tools/kavelin-sim/numbers.h"

namespace kavelin_sim {
namespace {

// One text serves the whole area: dispatch prints it for a help word, whichever command stands
// before it. The type flags are also spelled out in kTypes and compared in valueFromWords, so a
// new flag needs all three places.
constexpr const char* kHelp =
    "usage: kavelin-sim defaults COMMAND [DOMAIN] [KEY] ...\n"
    "Reads and writes the main application's preferences suite com.ostrane.Kavelin.Mac, as macOS\n"
    "defaults does; DOMAIN may be given first and must be that suite.\n"
    "\n"
    "  read [DOMAIN] [KEY] [--json]    the whole suite, or one key's value (--json: as JSON)\n"
    "  read-utf8 [DOMAIN] KEY          a data value's bytes as they are (e.g. the records' JSON)\n"
    "  write [DOMAIN] KEY TYPE VALUE...\n"
    "                                  set KEY to a value of TYPE:\n"
    "      -bool, -boolean BOOL        true, false, yes, no, 1 or 0 (any case)\n"
    "      -int, -integer NUMBER       a signed 64-bit decimal\n"
    "      -float NUMBER               a finite real, e.g. 0.5 or -2e3\n"
    "      -string TEXT\n"
    "      -data HEX                   bytes as pairs of hexadecimal digits\n"
    "      -data-utf8 TEXT             bytes: the text's own UTF-8\n"
    "      -array [TEXT...]            an array of strings, replacing the value\n"
    "      -array-add [TEXT...]        strings appended to the array (made when missing)\n"
    "      -dict [KEY TEXT]...         a dictionary of strings, replacing the value\n"
    "  delete [DOMAIN] [KEY]           remove KEY, or with only DOMAIN every key of the suite\n"
    "\n"
    "A first word with a dot in it is taken as the domain (the suite's keys have none).\n"
    "The keys KavelinGuard reads: KavelinBluetoothCut (-bool), KavelinMutedSpeakers (-array),\n"
    "KavelinMutedOutputDetails (-data-utf8 with the records' JSON).\n";

// The one suite served. The domain word is compared with it, and the store is opened by it, so
// both use the same spelling.
const std::string kSuite(kavelin::kSharedSuiteName);

// --- The values that the command's words make, in the store's representation ---

std::uint32_t addValue(platform::PropertyList& list, const Value& value) {
  // Adds the value to the list and returns its index there. Containers hold indices, so their
  // items are added first, by recursion, and the container last.
  switch (value.type) {
    case Value::Type::boolean:
      return platform::addBool(list, value.flag);
    case Value::Type::integer:
      return platform::addInteger(list, value.integer);
    case Value::Type::real:
      return platform::addReal(list, value.real);
    case Value::Type::string:
      return platform::addString(list, value.text);
    case Value::Type::data:
      // The text member carries raw bytes for data. Passing its size along keeps zero bytes, which
      // a C string would end at.
      return platform::addData(list, std::span(reinterpret_cast<const std::uint8_t*>(value.text.data()), value.text.size()));
    case Value::Type::date:
      return platform::addDate(list, value.real);
    case Value::Type::uid:
      return platform::addUid(list, static_cast<std::uint64_t>(value.integer));
    case Value::Type::array: {
      std::vector<std::uint32_t> items;
      for (const Value& item : value.items) items.push_back(addValue(list, item));
      return platform::addArray(list, std::move(items));
    }
    case Value::Type::dictionary: {
      std::vector<std::pair<std::string, std::uint32_t>> entries;
      for (const auto& [key, item] : value.entries) entries.emplace_back(key, addValue(list, item));
      return platform::addDictionary(list, entries);
    }
  }
  // Reached only for a type outside the enumeration; the cases above return for each named one.
  return platform::addString(list, "");
}

platform::PropertyList nodeOf(const Value& value) {
  platform::PropertyList list;
  // addValue returns the outermost value's index after its items are in, and top has to point
  // there for the list to stand for that value.
  list.top = addValue(list, value);
  return list;
}

// --- The suite ---

struct Suite {
  std::string path;
  // Tells apart the cases that the list cannot: a missing file and an unreadable one both leave an
  // empty dictionary.
  platform::SuiteFileState state = platform::SuiteFileState::missing;
  platform::PropertyList list = platform::emptyPropertyList();  // an empty dictionary unless the file holds one
};

std::optional<Suite> readSuite() {
  // No result means that there is no place for the suite at all. A file that is merely absent
  // still gives a Suite, with the state missing.
  std::optional<std::string> path = platform::suiteFilePath(kSuite);
  if (!path) return std::nullopt;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  platform::SuiteFile file = platform::readSuiteFile(*files, *path);
  // Sets path and state only; the list keeps its default, the empty dictionary, so lookups work
  // even when the file held none.
  Suite suite{*path, file.state};
  if (file.dictionary) suite.list = std::move(*file.dictionary);
  return suite;
}

// A key's value as the store reads it: the first entry of the key.
std::optional<std::uint32_t> entry(const Suite& suite, const std::string& key) { return platform::findValue(suite.list, key); }

// Printing a value whose references are shared stands for a tree far larger than the file;
// past this much the tool refuses rather than print without end. Real suites print at about
// twice their size.
std::uint64_t showLimit(const platform::PropertyList& list) { return (std::uint64_t{16} << 20) + 32 * list.bytes.size(); }

// The type as a message names it, with its article.
const char* typeName(Value::Type type) {
  switch (type) {
    case Value::Type::boolean: return "a Boolean";
    case Value::Type::integer: return "an integer";
    case Value::Type::real: return "a real";
    case Value::Type::string: return "a string";
    case Value::Type::data: return "data";
    case Value::Type::date: return "a date";
    case Value::Type::uid: return "a uid";
    case Value::Type::array: return "an array";
    case Value::Type::dictionary: return "a dictionary";
  }
  return "a value";
}

// Why a suite that reads as unreadable cannot be read or written.
std::string unreadableSuite(const std::string& path, bool writing) {
  // The checks go from the outside in: can the path be examined, is it a regular file, and only
  // then is the content blamed. errno has to be read straight after stat, before another call can
  // change it.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return path + ": not a regular file";
  return path + ": not a property list" + (writing ? "; it is left as it was" : "");
}

std::string noLocation() { return "there is no location for the suite " + kSuite + " (no home folder)"; }
// The wording of this and of noPair follows the messages of macOS defaults.
std::string noDomain() { return "Domain " + kSuite + " does not exist"; }
std::string noPair(const std::string& key) {
  return "The domain/default pair of (" + kSuite + ", " + key + ") does not exist";
}

// Runs a change through the store as the guard does: synchronize, open, change, synchronize.
template <typename Change>
int changeSuite(std::string_view command, Change change) {
  // Declared before the preferences made from it, so that it is destroyed after them.
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  // The result is not looked at here; the synchronize after the change decides whether the command
  // succeeded.
  preferences->appSynchronize(kSuite);
  std::unique_ptr<platform::UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  if (!defaults) return failure(command, noLocation());
  // A change that fails has printed its own message. Returning here skips the second synchronize,
  // so this function does not ask for the change to be stored.
  if (int status = change(*defaults); status != kSuccess) return status;
  if (preferences->appSynchronize(kSuite)) return kSuccess;
  // The store reports only that it failed, so the file is read afresh to find a reason: no
  // location, then an unreadable suite, then whatever writeProblem can see of the path.
  std::optional<Suite> suite = readSuite();
  if (!suite) return failure(command, noLocation());
  if (suite->state == platform::SuiteFileState::unreadable) return failure(command, unreadableSuite(suite->path, true));
  return failure(command, "cannot write " + writeProblem(suite->path));
}

// --- The domain ---

bool looksLikeDomain(std::string_view word) { return word.find('.') != std::string_view::npos; }

// Takes the domain off the front of `words` when `named`; another domain than the suite is
// a usage error.
std::optional<int> takeDomain(std::string_view command, Words& words, bool named) {
  // When named is true there must be at least one word, because words[0] is read unchecked below.
  // The callers' tests for a domain see to that.
  if (!named) return std::nullopt;
  if (words[0] != kSuite) {
    return usageError(command, "no such domain: " + inQuotes(words[0]) + " (the one domain served is " + kSuite + ")");
  }
  // Narrows the caller's own span, so after this its words[0] is the key, or the span is empty
  // when only the domain was given.
  words = words.subspan(1);
  return std::nullopt;
}

// read, read-utf8 and delete: a domain when two words are given, or one with a dot.
bool namesDomain(Words words) { return words.size() >= 2 || (words.size() == 1 && looksLikeDomain(words[0])); }

// --- The values that write's words make ---

std::optional<bool> readBool(const std::string& word) {
  std::string lower = word;
  // Folds only A to Z, by arithmetic, so the locale has no say in it; "YES" becomes "yes".
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "0") return false;
  return std::nullopt;
}

std::optional<std::string> readHex(const std::string& text) {
  // Digits come in pairs, so an odd count is refused. Empty text passes and gives empty data.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    char digits[3] = {text[at], text[at + 1], '\0'};
    // Checked before strtol, which would also take a sign or a leading space: "-1" would otherwise
    // pass as a pair. The casts are needed because isxdigit is undefined for negative values.
    if (!std::isxdigit(static_cast<unsigned char>(digits[0])) || !std::isxdigit(static_cast<unsigned char>(digits[1]))) {
      return std::nullopt;
    }
    // The pair "fF" gives 255, stored as one byte; "00" gives a zero byte that the string keeps.
    bytes += static_cast<char>(std::strtol(digits, nullptr, 16));
  }
  return bytes;
}

Value stringValue(const std::string& text) {
  // The type is not set, so this relies on a new Value being a string.
  Value value;
  value.text = text;
  return value;
}

Value stringArray(Words words) {
  Value array;
  array.type = Value::Type::array;
  // No words give an empty array, which is a valid value to write.
  for (const std::string& word : words) array.items.push_back(stringValue(word));
  return array;
}

// For messages only: the longer spellings -boolean and -integer are accepted as well but not
// listed.
constexpr std::string_view kTypes = "-bool, -int, -float, -string, -data, -data-utf8, -array, -array-add or -dict";

// The value that a type flag and its words make (-array-add: the strings to append), or
// the status of a usage error.
std::optional<Value> valueFromWords(std::string_view command, const std::string& type, Words words, int& status) {
  // Set first, so that the callers can rely on it: an empty result goes with a usage error's
  // status, and a value with kSuccess.
  status = kSuccess;
  if (type == "-array" || type == "-array-add") return stringArray(words);
  if (type == "-dict") {
    // Three words "a b c" leave c without a value, and c is the last word. An odd count is at
    // least one, so back() has something to return.
    if (words.size() % 2 != 0) {
      status = usageError(command, "missing the value of the dictionary's key " + inQuotes(words.back()));
      return std::nullopt;
    }
    Value dictionary;
    dictionary.type = Value::Type::dictionary;
    for (std::size_t i = 0; i < words.size(); i += 2) dictionary.entries.emplace_back(words[i], stringValue(words[i + 1]));
    return dictionary;
  }
  // Tested before the words are counted, so that a mistyped flag is named as such and not hidden
  // behind a complaint about missing or extra words.
  bool known = type == "-bool" || type == "-boolean" || type == "-int" || type == "-integer" || type == "-float" ||
               type == "-string" || type == "-data" || type == "-data-utf8";
  if (!known) {
    status = usageError(command, "not a type: " + inQuotes(type) + " (one of " + std::string(kTypes) + ")");
    return std::nullopt;
  }
  // Kept in a variable because expectWords gets only a view of it, which must stay valid during
  // the call.
  std::string valueName = "the value after " + type;
  if (std::optional<int> bad = expectWords(command, words, {valueName})) {
    status = *bad;
    return std::nullopt;
  }
  const std::string& word = words[0];
  Value value;
  if (type == "-bool" || type == "-boolean") {
    std::optional<bool> flag = readBool(word);
    // A bad word only sets the status here. The lines below still fill the value with a stand-by,
    // and the check at the end of the function drops it.
    if (!flag) status = notA(command, "a Boolean", word);
    value.type = Value::Type::boolean;
    value.flag = flag.value_or(false);
  } else if (type == "-int" || type == "-integer") {
    std::optional<std::int64_t> number = readInt64(word);
    if (!number) status = notA(command, "a signed 64-bit decimal", word);
    value.type = Value::Type::integer;
    value.integer = number.value_or(0);
  } else if (type == "-float") {
    std::optional<double> number = readDouble(word);
    // The value must be finite as well as readable, so an infinity or a NaN is refused with the
    // same message.
    if (!number || !std::isfinite(*number)) status = notA(command, "a finite real", word);
    value.type = Value::Type::real;
    value.real = number.value_or(0);
  } else if (type == "-data") {
    std::optional<std::string> bytes = readHex(word);
    if (!bytes) status = notA(command, "hexadecimal bytes", word);
    value.type = Value::Type::data;
    value.text = bytes.value_or("");
  } else {
    // -string and -data-utf8 keep the word's bytes unchanged and differ only in the type they are
    // stored as.
    value.type = type == "-string" ? Value::Type::string : Value::Type::data;
    value.text = word;
  }
  if (status != kSuccess) return std::nullopt;
  return value;
}

// The stored array (or set) with the strings after its items, as a new array; its items are
// copied as they are, shared ones once.
platform::PropertyList appended(const platform::PropertyList& list, std::uint32_t array, Words strings) {
  // A list of its own, so the suite that was read stays unchanged. With [a, b] stored and c given,
  // the new array refers to the copies of a and b and then to c.
  platform::PropertyList joined;
  const std::uint32_t copy = platform::copyValue(joined, list, array);
  // A copy of the indices, not a reference to them: the strings added next go into the same list
  // and may move its objects.
  std::vector<std::uint32_t> items = joined.objects[copy].references;
  for (const std::string& text : strings) items.push_back(platform::addString(joined, text));
  // The copied array object stays in the list, but top leads to the new one. A stored set thereby
  // becomes an array.
  joined.top = platform::addArray(joined, std::move(items));
  return joined;
}

// --- The commands ---

int read(Words given) {
  constexpr std::string_view command = "defaults read";
  // --json is taken out wherever it stands, so it cannot be read as a key. The other words are
  // kept here, and the span made from them must not outlive this vector.
  std::vector<std::string> kept;
  bool asJson = false;
  for (const std::string& word : given) {
    if (word == "--json") {
      asJson = true;
    } else {
      kept.push_back(word);
    }
  }
  Words words(kept);
  if (std::optional<int> bad = takeDomain(command, words, namesDomain(words))) return *bad;
  // With the domain gone at most a key may be left; none means the whole suite.
  if (words.size() > 1) return usageError(command, "unexpected word: " + inQuotes(words[1]));
  std::optional<Suite> suite = readSuite();
  if (!suite) return failure(command, noLocation());
  if (suite->state == platform::SuiteFileState::missing) {
    return failure(command, words.empty() ? noDomain() : noPair(words[0]));
  }
  if (suite->state == platform::SuiteFileState::unreadable) return failure(command, unreadableSuite(suite->path, false));
  // Starts at the suite's dictionary and moves to the key's value when a key is given, so both
  // cases print through the same call.
  std::uint32_t object = suite->list.top;
  if (!words.empty()) {
    std::optional<std::uint32_t> value = entry(*suite, words[0]);
    if (!value) return failure(command, noPair(words[0]));
    object = *value;
  }
  const std::uint64_t limit = showLimit(suite->list);
  // A false result comes before any output, so standard output stays empty and the message can say
  // so.
  if (!showStored(std::cout, suite->list, object, asJson ? Layout::json : Layout::text, limit)) {
    return failure(command, (words.empty() ? std::string("the suite") : "the value of " + words[0]) +
                                " would print as more than " + std::to_string(limit) +
                                " bytes (values shared or nested that much); nothing was printed");
  }
  std::cout << '\n';
  return kSuccess;
}

int readUtf8(Words words) {
  constexpr std::string_view command = "defaults read-utf8";
  if (std::optional<int> bad = takeDomain(command, words, namesDomain(words))) return *bad;
  if (std::optional<int> bad = expectWords(command, words, {"KEY"})) return *bad;
  std::optional<Suite> suite = readSuite();
  if (!suite) return failure(command, noLocation());
  std::optional<std::uint32_t> value = entry(*suite, words[0]);
  if (!value) return failure(command, noPair(words[0]));
  // Has to come before the bytes are taken below, since the result of dataValue is used there
  // without a check.
  if (typeOfStored(suite->list, *value) != Value::Type::data) {
    return failure(command, words[0] + " holds " + typeName(typeOfStored(suite->list, *value)) + ", not data");
  }
  // Written by length and without quoting or escaping; the one byte added is the newline at the
  // end.
  std::cout << *platform::dataValue(suite->list, *value) << '\n';
  return kSuccess;
}

int write(Words words) {
  constexpr std::string_view command = "defaults write";
  // KEY TYPE is already two words, so the count alone cannot show a domain as it does for read. "K
  // -int 5" has its type second and no domain. "D K -int 5" has it third, so D is the domain even
  // without a dot, and takeDomain then checks it.
  bool named = !words.empty() && (looksLikeDomain(words[0]) || (words.size() >= 3 && !words[1].starts_with('-') &&
                                                                  words[2].starts_with('-')));
  if (std::optional<int> bad = takeDomain(command, words, named)) return *bad;
  if (words.empty()) return usageError(command, "missing KEY");
  if (words.size() == 1) return usageError(command, "missing the type after the key (" + std::string(kTypes) + ")");
  // Refers to a string behind the span, not to the span, so it stays good while the command runs.
  const std::string& key = words[0];
  const std::string& type = words[1];
  int status = kSuccess;
  std::optional<Value> value = valueFromWords(command, type, words.subspan(2), status);
  if (!value) return status;
  // For -array-add this holds just the new strings, which is the right value when the key does not
  // exist yet.
  platform::PropertyList node = nodeOf(*value);
  if (type == "-array-add") {
    std::optional<Suite> suite = readSuite();
    // Without a location there is nothing to append to; changeSuite then reports that there is
    // none.
    std::optional<std::uint32_t> stored = suite ? entry(*suite, key) : std::nullopt;
    // Another type is refused before the store is opened for the change, so the old value stays. A
    // stored set counts as an array here.
    if (stored && typeOfStored(suite->list, *stored) != Value::Type::array) {
      return failure(command, key + " holds " + typeName(typeOfStored(suite->list, *stored)) +
                                  ", not an array; nothing was written");
    }
    // The whole joined array replaces the old value; the store is not asked to append.
    if (stored) node = appended(suite->list, *stored, words.subspan(2));
  }
  return changeSuite(command, [&](platform::UserDefaults& defaults) {
    // The node is moved out, so this function may be called only once, as changeSuite does.
    if (platform::setPropertyListValue(defaults, key, std::move(node))) return kSuccess;
    return failure(command, "the store refused the value of " + key);
  });
}

int remove(Words words) {
  constexpr std::string_view command = "defaults delete";
  // Every key goes only when the domain is named, as with macOS defaults.
  if (words.empty()) return usageError(command, "missing KEY (or DOMAIN, to delete every key)");
  // A single word with a dot is the domain and leaves no words, which selects every key below; a
  // single word without one is a key.
  if (std::optional<int> bad = takeDomain(command, words, namesDomain(words))) return *bad;
  if (words.size() > 1) return usageError(command, "unexpected word: " + inQuotes(words[1]));
  std::optional<Suite> suite = readSuite();
  if (!suite) return failure(command, noLocation());
  if (suite->state == platform::SuiteFileState::missing) {
    return failure(command, words.empty() ? noDomain() : noPair(words[0]));
  }
  // The names are copied before the store is opened, so the removals do not walk a list that they
  // change.
  std::vector<std::string> keys;
  if (words.empty()) {
    for (const auto& [key, value] : platform::dictionaryEntries(suite->list, suite->list.top)) keys.push_back(key);
  } else if (!entry(*suite, words[0])) {
    return failure(command, noPair(words[0]));
  } else {
    keys.push_back(words[0]);
  }
  return changeSuite(command, [&](platform::UserDefaults& defaults) {
    for (const std::string& key : keys) defaults.removeObjectForKey(key);
    return kSuccess;
  });
}

// dispatch compares whole words, so "read" does not catch "read-utf8". Its message for a missing
// command lists these in this order.
constexpr Command kCommands[] = {
    {"read", read},
    {"read-utf8", readUtf8},
    {"write", write},
    {"delete", remove},
};

}  // namespace

int defaultsCommand(Words words) { return dispatch("defaults", kHelp, kCommands, words); }

}  // namespace kavelin_sim
