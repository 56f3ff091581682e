// `kavelin-sim defaults` over suites that no well-behaved writer makes: the tool shows what
// the store reads, and never takes more than the file and what it prints call for.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/property_list.h"
#include "platform/property_list_file.h"
#include "testing/core_foundation_trailer.h"
#include "testing/guard_process.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using platform::PropertyList;
using testing_support::ToolRun;

ToolRun defaults(std::vector<std::string> words) {
  words.insert(words.begin(), "defaults");
  return testing_support::runSimTool(words);
}

std::string suitePath() { return testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

// Writes the file directly instead of through the tool, which lets the tests store lists that its
// commands would not produce.
void writeSuite(const PropertyList& list) { testing_support::writeFile(suitePath(), platform::writeBinaryPropertyList(list)); }

// Gives nullopt when the file is no readable binary property list, so callers check it before use.
std::optional<PropertyList> readSuite() {
  std::vector<std::uint8_t> bytes = testing_support::readFile(suitePath());
  return platform::readBinaryPropertyList(bytes);
}

// `levels` arrays, each holding the next one `width` times, around a string.
std::uint32_t addNested(PropertyList& list, int levels, int width) {
  std::uint32_t inner = platform::addString(list, "end");
  // Each new array holds the same inner index width times, so a level adds one object however wide
  // it is. Three levels of width 2 make 4 objects, yet written out as a tree they hold 8 strings.
  for (int i = 0; i < levels; ++i) inner = platform::addArray(list, std::vector<std::uint32_t>(width, inner));
  return inner;
}

std::uint32_t addData(PropertyList& list, const std::string& bytes) {
  // Views the characters as bytes without copying them; the string must live until the call
  // returns, which a temporary argument does.
  return platform::addData(list, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

double secondsOf(std::chrono::steady_clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// A chain of 27500 arrays must pass through reading, appending and deleting. Blob and Other lie
// beside it to show that one huge value does not keep its neighbours from being read.
TEST(DefaultsReading, DeepNestingIsReadWithoutRecursion) {
  PropertyList list;
  std::uint32_t deep = addNested(list, 27500, 1);
  list.top = platform::addDictionary(list, {{"Deep", deep}, {"Blob", addData(list, "[1]")}, {"Other", platform::addBool(list, true)}});
  writeSuite(list);

  // Indented by four a level, the whole would print as gigabytes: refused, nothing printed.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"read"}, {"read", "Deep"}, {"read", "--json"}}) {
    // The indentation grows with the square of the depth: at four spaces a level, the opening
    // lines alone hold about 4 x 27500 x 27500 / 2, or 1.5 billion spaces. The empty output shows
    // that the limit is applied before the first byte is printed.
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = defaults(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("bytes (values shared or nested that much); nothing was printed"), std::string::npos) << run.err;
  }
  ToolRun blob = defaults({"read-utf8", "Blob"});
  EXPECT_EQ(blob.status, 0) << blob.err;
  EXPECT_EQ(blob.out, "[1]\n");
  EXPECT_EQ(defaults({"read", "Other"}).out, "1\n");

  // The new item goes into the outermost array, which then has two items: the old chain and
  // "more". Both this and the delete have to carry the deep value over into the file they write.
  ToolRun added = defaults({"write", "Deep", "-array-add", "more"});
  ASSERT_EQ(added.status, 0) << added.err;
  ToolRun removed = defaults({"delete", "Other"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  std::optional<PropertyList> after = readSuite();
  ASSERT_TRUE(after);
  EXPECT_FALSE(platform::findValue(*after, "Other"));
  std::optional<std::uint32_t> top = platform::findValue(*after, "Deep");
  ASSERT_TRUE(top);
  auto items = *platform::arrayItems(*after, *top);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(platform::stringValue(*after, items[1]), "more");
  // Follows the first item of each array in a loop, so the check does not recurse either. The
  // count starts at 1 for the outermost array already opened; the 27499 arrays inside bring it to
  // 27500.
  std::uint32_t object = items[0];
  int depth = 1;
  for (; platform::typeOf(*after, object) == platform::PropertyListType::array; ++depth) {
    object = (*platform::arrayItems(*after, object))[0];
  }
  EXPECT_EQ(depth, 27500);
  EXPECT_EQ(platform::stringValue(*after, object), "end");
}

TEST(DefaultsReading, SharedValuesAreShownFromTheFileOrRefusedPastABound) {
  PropertyList list;
  std::uint32_t name = platform::addString(list, "BuiltInSpeakerDevice");
  // Shared doubles at each of its 30 levels, Small at 3. Name and Again refer to the same string
  // object, so both keys must show it.
  list.top = platform::addDictionary(list, {{"Shared", addNested(list, 30, 2)},
                                            {"Small", addNested(list, 3, 2)},
                                            {"Name", name},
                                            {"Again", name}});
  writeSuite(list);
  // Confirms that the writer kept the sharing; without that the file would be huge and the checks
  // below would test something else.
  ASSERT_LT(testing_support::readFile(suitePath()).size(), 400u);

  // 2^30 strings as a tree: refused once the text passes the bound, long before memory runs out.
  const auto start = std::chrono::steady_clock::now();
  for (const std::vector<std::string>& words : {std::vector<std::string>{"read"}, {"read", "Shared", "--json"}}) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = defaults(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("would print as more than"), std::string::npos) << run.err;
  }
  // The time covers both refused reads. The limit is wide enough for a slow machine but would
  // catch a run that walks the whole tree first.
  EXPECT_LT(secondsOf(std::chrono::steady_clock::now() - start), 60.0);

  // Within the bound a shared value shows wherever it is referred to, as macOS shows it.
  ToolRun small = defaults({"read", "Small", "--json"});
  ASSERT_EQ(small.status, 0) << small.err;
  nlohmann::json pair = nlohmann::json::array({"end", "end"});
  // Built up by levels: a pair holds 2 strings, a quad 4, and the expected value two quads, so 8
  // strings from 3 levels.
  nlohmann::json quad = nlohmann::json::array({pair, pair});
  EXPECT_EQ(nlohmann::json::parse(small.out), nlohmann::json::array({quad, quad}));
  EXPECT_EQ(defaults({"read", "Again"}).out, "BuiltInSpeakerDevice\n");

  // Appending copies the array's items once each: the suite stays as small.
  ToolRun added = defaults({"write", "Shared", "-array-add", "x"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The outer array now has three references instead of two. Had the write expanded the shared
  // arrays, the file would have to hold 2^30 strings.
  EXPECT_LT(testing_support::readFile(suitePath()).size(), 500u);
  EXPECT_EQ(defaults({"read", "Again"}).out, "BuiltInSpeakerDevice\n");
}

// Repeats a key at the top, in a nested dictionary and for data, because reading one key and
// printing a whole dictionary must choose the same value.
TEST(DefaultsReading, ARepeatedKeyShowsItsFirstValueEverywhere) {
  PropertyList list;
  std::uint32_t inner = platform::addDictionary(list, {{"a", platform::addInteger(list, 1)}, {"a", platform::addInteger(list, 2)}});
  list.top = platform::addDictionary(list, {{"k", platform::addInteger(list, 1)},
                                            {"inner", inner},
                                            {"k", platform::addInteger(list, 2)},
                                            {"blob", addData(list, "first")},
                                            {"blob", addData(list, "second")}});
  writeSuite(list);

  EXPECT_EQ(defaults({"read", "k"}).out, "1\n");
  EXPECT_EQ(defaults({"read", "k", "--json"}).out, "1\n");
  EXPECT_EQ(defaults({"read-utf8", "blob"}).out, "first\n");
  const std::string text = defaults({"read"}).out;
  // The keys keep the file's order, with a repeated key at its first place. The data prints in
  // hex: 66 69 72 73 74 are the five letters of "first".
  EXPECT_EQ(text, "{\n    k = 1;\n    inner = {\n        a = 1;\n    };\n"
                  "    blob = {length = 5, bytes = 0x6669727374};\n}\n") << text;
  // JSON readers disagree on repeated names: each is printed once.
  const std::string json = defaults({"read", "--json"}).out;
  // Compared as text, since parsing would merge repeated names and hide a second "k".
  EXPECT_EQ(json, "{\n  \"k\": 1,\n  \"inner\": {\n    \"a\": 1\n  },\n  \"blob\": {\n    \"data\": \"6669727374\"\n  }\n}\n");
}

TEST(DefaultsReading, DatesIntegersAndUidsBeyondTheUsualRangesShowAsWhatTheyAre) {
  // Takes ints so that 0x80 can be listed without a narrowing error, and appends them one by one
  // so that zero bytes do not end the string.
  auto bytes = [](std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
  };
  const std::string ff(8, '\xFF');
  const std::string zeros(8, '\0');
  struct Case {
    std::string name;
    std::string encoding;  // empty: a date of `seconds`
    double seconds;
    std::string text;
    std::string json;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Dates count from 2001: 1970 lies 11323 days of 86400 seconds earlier, hence -978307200. JSON
  // has no nan or infinity, so those become strings, while 1e300 stays a number with a null date.
  // In a binary property list the marker 0x14 begins an integer of 16 bytes, high half first: a
  // high half of 1 and a low half of 5 make 2^64 + 5. A UID's marker gives its length less one, so
  // 0x88 is followed by 9 bytes.
  const std::vector<Case> cases = {
      {"start", "", 0, "2001-01-01 00:00:00 +0000", "{\n  \"date\": \"2001-01-01T00:00:00Z\"\n}"},
      {"epoch", "", -978307200, "1970-01-01 00:00:00 +0000", "{\n  \"date\": \"1970-01-01T00:00:00Z\"\n}"},
      {"nan", "", nan, "<date: nan seconds since 2001-01-01 00:00:00 +0000>",
       "{\n  \"date\": null,\n  \"secondsSince2001\": \"nan\"\n}"},
      {"inf", "", inf, "<date: inf seconds since 2001-01-01 00:00:00 +0000>",
       "{\n  \"date\": null,\n  \"secondsSince2001\": \"inf\"\n}"},
      {"-inf", "", -inf, "<date: -inf seconds since 2001-01-01 00:00:00 +0000>",
       "{\n  \"date\": null,\n  \"secondsSince2001\": \"-inf\"\n}"},
      {"beyond time_t", "", 1e300, "<date: 1e+300 seconds since 2001-01-01 00:00:00 +0000>",
       "{\n  \"date\": null,\n  \"secondsSince2001\": 1e+300\n}"},
      {"beyond the calendar's years", "", 9e16, "<date: 9e+16 seconds since 2001-01-01 00:00:00 +0000>",
       "{\n  \"date\": null,\n  \"secondsSince2001\": 9e+16\n}"},
      {"2^64 + 5", "\x14" + bytes({0, 0, 0, 0, 0, 0, 0, 1}) + bytes({0, 0, 0, 0, 0, 0, 0, 5}), 0,
       "18446744073709551621", "18446744073709551621"},
      {"-2^64", "\x14" + ff + zeros, 0, "-18446744073709551616", "-18446744073709551616"},
      {"-2^127", "\x14" + bytes({0x80, 0, 0, 0, 0, 0, 0, 0}) + zeros, 0,
       "-170141183460469231731687303715884105728", "-170141183460469231731687303715884105728"},
      {"2^64 - 1 in 16 bytes", "\x14" + zeros + ff, 0, "18446744073709551615", "18446744073709551615"},
      {"uid of 9 bytes", "\x88\x01" + zeros, 0, "<CFKeyedArchiverUID>{value = 18446744073709551616}",
       "{\n  \"uid\": 18446744073709551616\n}"},
      {"uid of 16 bytes", "\x8F" + ff + ff, 0, "<CFKeyedArchiverUID>{value = 340282366920938463463374607431768211455}",
       "{\n  \"uid\": 340282366920938463463374607431768211455\n}"},
  };
  PropertyList list;
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  for (const Case& test : cases) {
    // Every case goes into one suite under its own name, so an odd value must not stop the others
    // from being read.
    entries.emplace_back(test.name, test.encoding.empty() ? platform::addDate(list, test.seconds)
                                                          : testing_support::addEncoded(list, test.encoding));
  }
  list.top = platform::addDictionary(list, entries);
  writeSuite(list);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The case's name is also the key on the command line, so "-inf" and "-2^64" must be taken as
    // keys in spite of their dash.
    EXPECT_EQ(defaults({"read", test.name}).out, test.text + "\n");
    EXPECT_EQ(defaults({"read", test.name, "--json"}).out, test.json + "\n");
  }
  // The whole suite's JSON is JSON (wide numbers as they are).
  EXPECT_NO_THROW(nlohmann::json::parse(defaults({"read", "--json"}).out));
}

// Puts counts and offsets just past what one byte holds, where a writer can easily choose too
// small a field size, and checks the resulting trailers.
TEST(DefaultsReading, WrittenSuitesPassCoreFoundationsTrailerChecks) {
  std::vector<std::string> counted = {"write", "K", "-array"};
  // The array itself makes up the total: 253 numbers, the array, the key and the dictionary. The
  // numbers differ, so merging equal values could not lower the count.
  for (int i = 1; i <= 253; ++i) counted.push_back(std::to_string(i));  // with the dictionary and key: 256 objects
  // In the second write 600 hex digits are 300 bytes. The header takes 8 bytes, the dictionary 3,
  // the key 5 and the data 304 with its marker and length, which puts the offset table at 320,
  // more than one byte can express.
  const std::vector<std::vector<std::string>> writes = {
      counted,
      {"write", "Blob", "-data", std::string(600, '0')},  // the offset table at byte 320
  };
  for (const std::vector<std::string>& words : writes) {
    SCOPED_TRACE(words[1]);
    // Starts from no suite, as values left by an earlier write would change the object count and
    // the offset.
    std::filesystem::remove(suitePath());
    ToolRun run = defaults(words);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing_support::coreFoundationTrailerFault(testing_support::readText(suitePath())), "");
  }
}

}  // namespace
