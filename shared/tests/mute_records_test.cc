/*
 * Checks how mute records are turned into JSON text and back, how they merge with the plain UID
 * list, and how both reach the preferences. The first tests call the decoding and encoding
 * functions directly, through small text helpers and tables of cases whose expected records are
 * compared whole. The MuteRecordsStore tests go through a fake user-defaults object over an
 * in-memory suite: they plant values, load or save, then look at the values left behind and, where
 * order matters, at the calls the suite recorded. The last tests cover the merge on its own and
 * the time a very long list takes.
 */
#include "shared/mute_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "testing/fake_preferences.h"

namespace kavelin {

namespace OutputMuteRule {
// Failures show records in their stored form.
void PrintTo(const Record& record, std::ostream* out) {
  // GoogleTest finds this function by argument-dependent lookup, so it has to stay in Record's own
  // namespace. The record is wrapped in a list of one, which means the output carries the array
  // brackets. A record with a NaN original or a UID that is not UTF-8 has no JSON form and prints
  // as the placeholder.
  const std::optional<std::vector<std::uint8_t>> data = encodeMuteRecordDetails({record});
  *out << (data ? std::string(data->begin(), data->end()) : std::string("<unwritable record>"));
}
}  // namespace OutputMuteRule

namespace {

using namespace std::string_literals;
using OutputMuteRule::Record;

// Copies the view's whole length, so a NUL byte inside a std::string argument reaches the decoder.
// A plain character pointer is measured up to its first NUL instead.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// Taking a view lets the tables hold either character pointers or std::string rows; rows with NUL
// bytes need the latter.
std::optional<MuteRecords> decode(std::string_view details) { return decodeMuteRecordDetails(bytes(details)); }

// Folds failure into the returned string, so a test can compare with the expected text directly.
// The placeholder is not JSON and cannot equal a stored form by accident.
std::string encode(const MuteRecords& records) {
  const std::optional<std::vector<std::uint8_t>> data = encodeMuteRecordDetails(records);
  return data ? text(*data) : "<unwritable>";
}

// Keeps a text that could not be read apart from one that read as an empty list, which shows as
// [].
std::string show(const std::optional<MuteRecords>& records) {
  if (!records) return "<unreadable>";
  return encode(*records);
}

// The largest original a text can give. Rounding to the nearest float decides the limit:
// 3.40282356e38 still rounds down to this value and is read, while 3.4028236e38 lies past the
// halfway point to the next power of two and is rejected.
constexpr float kFloatMax = std::numeric_limits<float>::max();

TEST(MuteRecordDetails, ReadsTheStoredForm) {
  const struct {
    // A character pointer is enough here because no row holds a raw NUL byte; the one NUL in a UID
    // is spelled as a JSON escape.
    const char* text;
    MuteRecords records;
  } cases[] = {
      {"[]", {}},
      {" \t\r\n[ ]\n", {}},
      {R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[{"element":1,"original":0.5}]}])",
       {{"BuiltInSpeakerDevice", {0}, {{1, 0.5f}}, std::nullopt}}},
      // Member order carries no meaning.
      {R"([{"volumes":[{"original":0.25,"element":2}],"failedAtPowerOn":true,"mutedElements":[3,1,3],"uid":"x"}])",
       {{"x", {3, 1, 3}, {{2, 0.25f}}, true}}},
      {R"([{"uid":"a","mutedElements":[],"volumes":[],"failedAtPowerOn":false}])", {{"a", {}, {}, false}}},
      {R"([{"uid":"a","mutedElements":[],"volumes":[],"failedAtPowerOn":null}])", {{"a", {}, {}, std::nullopt}}},
      // Several records, in stored order, one UID twice.
      {R"([{"uid":"b","mutedElements":[1],"volumes":[]},{"uid":"a","mutedElements":[2],"volumes":[]},)"
       R"({"uid":"b","mutedElements":[3],"volumes":[]}])",
       {{"b", {1}, {}, std::nullopt}, {"a", {2}, {}, std::nullopt}, {"b", {3}, {}, std::nullopt}}},
      // Element numbers: any spelling of a whole number in range.
      {R"([{"uid":"","mutedElements":[0,4294967295,1.0,1e0,2E+1,-0,-0.0,4294967295.0,0.5e1],"volumes":[]}])",
       {{"", {0, 4294967295u, 1, 1, 20, 0, 0, 4294967295u, 5}, {}, std::nullopt}}},
      // Originals: integers, reals, subnormals, values that round to the largest float.
      {R"([{"uid":"a","mutedElements":[],"volumes":[{"element":0,"original":1},{"element":0,"original":0},)"
       R"({"element":0,"original":-2},{"element":0,"original":1e-50},{"element":0,"original":1.4e-45},)"
       R"({"element":0,"original":3.4028235e38},{"element":0,"original":-3.40282356e38},)"
       R"({"element":0,"original":18446744073709551616}]}])",
       {{"a",
         {},
         {{0, 1.0f}, {0, 0.0f}, {0, -2.0f}, {0, 0.0f}, {0, std::numeric_limits<float>::denorm_min()},
          {0, kFloatMax}, {0, -kFloatMax}, {0, 18446744073709551616.0f}},
         std::nullopt}}},
      // Other members, repeated or not, and whatever they hold, are skipped; names match exactly.
      {R"([{"UID":5,"uid":"a","extra":{"uid":1,"uid":2},"mutedElements":[7],"volumes":[{"element":1,)"
       R"("original":0.5,"Element":"x","note":[null]}],"x":1,"x":2,"failedatpoweron":7}])",
       {{"a", {7}, {{1, 0.5f}}, std::nullopt}}},
      // Escapes in the UID, an escaped NUL included.
      {R"([{"uid":"a\"b\\c\/d\u0000e\u00e9\ud83d\ude00","mutedElements":[0],"volumes":[]}])",
       {{"a\"b\\c/d\0e\u00e9\U0001F600"s, {0}, {}, std::nullopt}}},
      // A UTF-8 byte order mark is skipped by the reader.
      {"\xef\xbb\xbf[]", {}},
  };
  for (const auto& test : cases) {
    const std::optional<MuteRecords> records = decode(test.text);
    // Stops the test at the first unreadable row, since the next line dereferences the optional.
    ASSERT_TRUE(records.has_value()) << test.text;
    EXPECT_EQ(*records, test.records) << test.text << "\nread as " << show(records);
  }
}

// One fault anywhere must give none for the whole list, not a list shortened by the bad entry.
// Each row is compared with nullopt, so an empty list would fail too.
TEST(MuteRecordDetails, AnyBrokenRuleMakesTheWholeTextUnreadable) {
  // A readable record. Rows built around it fail only because of what is added, such as an extra
  // bracket or a bad neighbour.
  const std::string good = R"({"uid":"a","mutedElements":[0],"volumes":[{"element":1,"original":0.5}]})";
  auto withElements = [](std::string_view elements) {
    // The argument stands for the whole value of mutedElements, so a row can replace the array
    // itself, as null does, or fill it, as [1.5] does. The rest of the record is valid.
    return R"([{"uid":"a","mutedElements":)" + std::string(elements) + R"(,"volumes":[]}])";
  };
  auto withVolume = [](std::string_view volume) {
    // Unlike withElements, this supplies the array brackets itself: the argument is one entry of
    // volumes, and [] therefore means an array nested where a volume object belongs.
    return R"([{"uid":"a","mutedElements":[],"volumes":[)" + std::string(volume) + "]}])";
  };
  auto withFailed = [](std::string_view value) {
    // Everything before this member is valid, so the value given here alone decides whether the
    // record reads.
    return R"([{"uid":"a","mutedElements":[],"volumes":[],"failedAtPowerOn":)" + std::string(value) + "}]";
  };
  // Held as std::string with the s suffix where a row contains NUL bytes. As a plain pointer, the
  // row of [] followed by a NUL would be cut to a valid empty array and the case would test
  // nothing.
  const std::string cases[] = {
      // Not JSON, or not an array of objects.
      "", " ", "[", "[}", "nul", "null", "{}", R"("[]")", "0", "[1]", "[null]", "[[]]", "[{},]", "[] /**/",
      // Trailing bytes.
      "[]x", "[][]", "[] 0", "[" + good + "]]", "[" + good + "],",
      // A NUL byte anywhere, even where the reader would stop before it.
      "[]\0"s, "[\0]"s, "\0[]"s, "[" + good + "]\0garbage"s,
      R"([{"uid":"a)"s + '\0' + R"(b","mutedElements":[],"volumes":[]}])",
      // Strings that are not UTF-8, or escapes that name no character.
      "[{\"uid\":\"\xff\",\"mutedElements\":[],\"volumes\":[]}]",
      "[{\"uid\":\"\xc3\",\"mutedElements\":[],\"volumes\":[]}]",
      "[{\"uid\":\"\xed\xa0\x80\",\"mutedElements\":[],\"volumes\":[]}]",
      R"([{"uid":"\ud800","mutedElements":[],"volumes":[]}])",
      R"([{"uid":"\x41","mutedElements":[],"volumes":[]}])",
      // "uid" missing, null or not a string.
      R"([{"mutedElements":[],"volumes":[]}])", R"([{"uid":null,"mutedElements":[],"volumes":[]}])",
      R"([{"uid":5,"mutedElements":[],"volumes":[]}])", R"([{"uid":["a"],"mutedElements":[],"volumes":[]}])",
      R"([{"uid":true,"mutedElements":[],"volumes":[]}])",
      // "mutedElements" missing, null, not an array, or an entry that is no element number.
      R"([{"uid":"a","volumes":[]}])", withElements("null"), withElements("{}"), withElements("0"),
      withElements(R"("0")"), withElements("[-1]"), withElements("[1.5]"), withElements("[0.000001]"),
      withElements("[4294967296]"), withElements("[4294967295.5]"), withElements("[1e10]"),
      withElements("[18446744073709551616]"), withElements("[-9223372036854775809]"), withElements("[1e400]"),
      withElements(R"(["1"])"), withElements("[null]"), withElements("[true]"), withElements("[[0]]"),
      // "volumes" missing, null, not an array, or an entry that is no volume.
      R"([{"uid":"a","mutedElements":[]}])", R"([{"uid":"a","mutedElements":[],"volumes":null}])",
      R"([{"uid":"a","mutedElements":[],"volumes":{}}])", withVolume("1"), withVolume("null"), withVolume("[]"),
      withVolume(R"({"element":1})"), withVolume(R"({"original":0.5})"),
      withVolume(R"({"element":null,"original":0.5})"), withVolume(R"({"element":1,"original":null})"),
      withVolume(R"({"element":-1,"original":0.5})"), withVolume(R"({"element":0.5,"original":0.5})"),
      withVolume(R"({"element":4294967296,"original":0.5})"), withVolume(R"({"element":"1","original":0.5})"),
      withVolume(R"({"element":1,"original":"0.5"})"), withVolume(R"({"element":1,"original":true})"),
      withVolume(R"({"element":1,"original":[0.5]})"),
      // An original beyond the float range.
      withVolume(R"({"element":1,"original":1e39})"), withVolume(R"({"element":1,"original":-1e39})"),
      withVolume(R"({"element":1,"original":3.4028236e38})"), withVolume(R"({"element":1,"original":1e400})"),
      withVolume(R"({"element":1,"original":-1e400})"),
      // "failedAtPowerOn" present but neither a Boolean nor null.
      withFailed("0"), withFailed("1"), withFailed(R"("true")"), withFailed("[]"), withFailed("{}"),
      // A record or volume that names one of its own members twice.
      R"([{"uid":"a","uid":"b","mutedElements":[],"volumes":[]}])",
      R"([{"uid":"a","mutedElements":[],"volumes":[],"mutedElements":[1]}])",
      R"([{"uid":"a","mutedElements":[],"volumes":[],"failedAtPowerOn":null,"failedAtPowerOn":true}])",
      withVolume(R"({"element":1,"original":0.5,"element":2})"),
      withVolume(R"({"element":1,"original":0.5,"original":0.5})"),
      // One bad record among good ones.
      "[" + good + "," + good + ",{\"uid\":\"b\",\"mutedElements\":[-1],\"volumes\":[]}]",
      "[" + good + ",7]",
  };
  for (const std::string& details : cases) {
    EXPECT_EQ(decode(details), std::nullopt) << '"' << details << '"';
  }
}

// An element number is whole by the digits it was written with, whatever double they round to.
TEST(MuteRecordDetails, ElementNumbersAreJudgedFromTheirText) {
  // An exponent of 100000 digits fits no built-in integer type. The answer still follows from the
  // other digits: zero with any exponent is 0, while 1 with this exponent is either far out of
  // range or a fraction, depending on the sign.
  const std::string hugeExponent(100000, '9');
  const struct {
    // Worked rows: 100e-2 is 1 because the two trailing zeros cancel the exponent, and
    // 42949672951e-1 is 4294967295.1, so it has a fraction. 1.0000000000000001 rounds to exactly 1
    // as a double and 1e-400 to 0, so a reader that checked only the double would wrongly accept
    // both.
    std::string text;
    std::optional<std::uint32_t> element;  // none: the details are unreadable
  } cases[] = {
      {"1.0", 1}, {"1e0", 1}, {"-0", 0}, {"-0.0e5", 0}, {"1.5e1", 15}, {"0e-400", 0}, {"0.0e+400", 0},
      {"100e-2", 1}, {"1.50e1", 15}, {"10000000000000000000000e-22", 1}, {"0.000000000000000000042e22", 420},
      {"4294967295.0", 4294967295u}, {"4294967295000e-3", 4294967295u}, {"4.294967295e9", 4294967295u},
      {"42949672950e-1", 4294967295u}, {"0." + std::string(500, '0') + "7e501", 7}, {"0e" + hugeExponent, 0},
      {"0e-" + hugeExponent, 0},
      // A fraction part the double does not show.
      {"1.0000000000000001", std::nullopt}, {"1e-400", std::nullopt}, {"4294967295.0000000001", std::nullopt},
      {"42949672951e-1", std::nullopt}, {"1.5", std::nullopt}, {"15e-1", std::nullopt},
      {"1e-" + hugeExponent, std::nullopt},
      // Out of range, however it is spelled.
      {"4294967296", std::nullopt}, {"4294967295.5", std::nullopt}, {"1e10", std::nullopt},
      {"4294967296.0", std::nullopt}, {"4.294967296e9", std::nullopt}, {"42949672960e-1", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"1e" + hugeExponent, std::nullopt},
      {"-1", std::nullopt}, {"-1.0", std::nullopt}, {"-1e-400", std::nullopt},
  };
  for (const auto& test : cases) {
    // The same spelling is tried in both places where an element number can stand, so the two
    // readers cannot drift apart in what they accept.
    const std::string asMuted = R"([{"uid":"a","mutedElements":[)" + test.text + R"(],"volumes":[]}])";
    // The original is a plain 1, which is valid, so only the element can make this text
    // unreadable.
    const std::string asVolume =
        R"([{"uid":"a","mutedElements":[],"volumes":[{"element":)" + test.text + R"(,"original":1}]}])";
    const std::optional<MuteRecords> muted = decode(asMuted);
    const std::optional<MuteRecords> volume = decode(asVolume);
    if (!test.element) {
      // Some rows are over 100000 characters long; the message shows just the first 40.
      EXPECT_EQ(muted, std::nullopt) << test.text.substr(0, 40);
      EXPECT_EQ(volume, std::nullopt) << test.text.substr(0, 40);
      continue;
    }
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces, though not inside parentheses.
    EXPECT_EQ(muted, (MuteRecords{{"a", {*test.element}, {}, std::nullopt}})) << test.text.substr(0, 40);
    EXPECT_EQ(volume, (MuteRecords{{"a", {}, {{*test.element, 1.0f}}, std::nullopt}})) << test.text.substr(0, 40);
  }
}

// The output must match byte for byte: members in the order uid, mutedElements, volumes,
// failedAtPowerOn, with no spaces. An empty failedAtPowerOn leaves the member out, while true and
// false are both written. Records with the same UID and the order of elements stay as given.
TEST(MuteRecordDetails, WritesTheStoredFormCompactlyInTableOrder) {
  const struct {
    MuteRecords records;
    std::string text;
  } cases[] = {
      {{{"BuiltInSpeakerDevice", {0}, {{1, 0.5f}}, std::nullopt}},
       R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[{"element":1,"original":0.5}]}])"},
      {{{"a", {}, {}, true}, {"a", {4294967295u, 2}, {{7, 1.0f}, {0, 0.0f}}, false}},
       R"([{"uid":"a","mutedElements":[],"volumes":[],"failedAtPowerOn":true},)"
       R"({"uid":"a","mutedElements":[4294967295,2],"volumes":[{"element":7,"original":1},)"
       R"({"element":0,"original":0}],"failedAtPowerOn":false}])"},
      // What JSON requires escaped is escaped; other characters are written as they are.
      {{{"q\"b\\s/n\nt\tc\x01\x1f\x7f\0z\u00e9"s, {}, {}, std::nullopt}},
       "[{\"uid\":\"q\\\"b\\\\s/n\\nt\\tc\\u0001\\u001f\x7f\\u0000z\u00e9\",\"mutedElements\":[],\"volumes\":[]}]"},
      {{}, "[]"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(encode(test.records), test.text);
    // Reads the expected text rather than the encoder's output, so an error made alike in writing
    // and reading cannot hide.
    EXPECT_EQ(decode(test.text), test.records) << test.text;
  }
}

// The text is the shorter of plain and exponent notation, using the fewest digits that still
// identify the float. For example 1e-04 has five characters against six for 0.0001, but 16777216
// is shorter than its exponent form. The float one step above 0.0001 needs nine significant
// digits, hence 0.000100000005.
TEST(MuteRecordDetails, EachOriginalIsWrittenShortAndReadsBackAsTheSameFloat) {
  const struct {
    float original;
    const char* text;
  } cases[] = {
      {0.0f, "0"},
      {1.0f, "1"},
      {0.5f, "0.5"},
      {0.1f, "0.1"},
      {std::bit_cast<float>(0x38D1B717u), "1e-04"},  // the float nearest 0.0001
      {std::bit_cast<float>(0x38D1B718u), "0.000100000005"},
      {1e-7f, "1e-07"},
      {-0.25f, "-0.25"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216"},
      {1e10f, "1e+10"},
      {kFloatMax, "3.4028235e+38"},
      {-kFloatMax, "-3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nextafter(1.0f, 2.0f), "1.0000001"},
      {-0.0f, "-0"},  // the sign survives, though it compares equal to 0
  };
  for (const auto& test : cases) {
    const MuteRecords records = {{"d", {}, {{3, test.original}}, std::nullopt}};
    const std::string written = encode(records);
    // Pins the exact text of the number. The read further down would accept other spellings of the
    // same float.
    EXPECT_EQ(written, R"([{"uid":"d","mutedElements":[],"volumes":[{"element":3,"original":)" +
                           std::string(test.text) + "}]}]");
    const std::optional<MuteRecords> read = decode(written);
    ASSERT_TRUE(read.has_value()) << written;
    // This and the next check guard the calls to front(), which is undefined on an empty vector.
    ASSERT_EQ(read->size(), 1u);
    ASSERT_EQ(read->front().volumes.size(), 1u);
    // Compares bit patterns, because == would let -0 pass for 0 and miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read->front().volumes.front().original),
              std::bit_cast<std::uint32_t>(test.original))
        << written;
  }
}

// Works on a sample of 200000 bit patterns. The generator has a fixed seed and its sequence is set
// by the C++ standard, so each run tries the same values and a failure can be repeated.
TEST(MuteRecordDetails, EveryFiniteFloatSurvivesAWriteAndARead) {
  std::mt19937 random(20260518);
  std::vector<Record::Volume> volumes;
  // Counts the values kept, not the draws: patterns that are NaN or infinite are skipped and drawn
  // again, as JSON cannot hold them.
  while (volumes.size() < 200000) {
    // Drawing raw bits rather than a number from a range also reaches subnormals, negative values
    // and extreme exponents. The cast is needed because the generator's result type may be wider
    // than 32 bits, and bit_cast requires equal sizes.
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // The element is the volume's own index, so the entries differ even if a float is drawn twice.
    if (std::isfinite(value)) volumes.push_back({static_cast<std::uint32_t>(volumes.size()), value});
  }
  const MuteRecords records = {{"d", {}, volumes, std::nullopt}};
  const std::optional<std::vector<std::uint8_t>> written = encodeMuteRecordDetails(records);
  ASSERT_TRUE(written.has_value());
  const std::optional<MuteRecords> read = decodeMuteRecordDetails(*written);
  ASSERT_TRUE(read.has_value());
  // Must hold before the loop, which indexes both vectors up to the size of the expected one.
  ASSERT_EQ(read->front().volumes.size(), volumes.size());
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // ASSERT rather than EXPECT, so a broken conversion stops at the first wrong value instead of
    // reporting up to 200000 failures.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read->front().volumes[i].original),
              std::bit_cast<std::uint32_t>(volumes[i].original))
        << volumes[i].original;
  }
}

TEST(MuteRecordDetails, WhatJsonCannotExpressIsUnwritable) {
  const float nonFinite[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
  for (float original : nonFinite) {
    // The bad original is the last volume of the second record, behind entries that can be
    // written. None as the result therefore shows that no partial text is handed out.
    const MuteRecords records = {{"a", {0}, {}, std::nullopt}, {"b", {}, {{0, 0.5f}, {1, original}}, true}};
    EXPECT_EQ(encodeMuteRecordDetails(records), std::nullopt) << original;
  }
  // JSON text is UTF-8; a UID that is not cannot be written.
  EXPECT_EQ(encodeMuteRecordDetails({{"a\xff", {0}, {}, std::nullopt}}), std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so the suite's values and its recorded
// calls do not carry over from one test to another.
class MuteRecordsStore : public ::testing::Test {
 protected:
  // Puts the value straight into the suite's map, past the user-defaults object. Planting
  // therefore adds nothing to the recorded calls, and a test can compare the whole call list
  // afterwards.
  void plant(std::string_view key, fakes::FakeSuite::Value value) { suite.values[std::string(key)] = value; }
  // None means that the key is absent, which differs from a stored empty array, []. If the key
  // holds a value of another type, std::get throws and the test fails.
  std::optional<std::string> storedDetails() {
    auto found = suite.values.find(kMutedOutputDetailsKey);
    if (found == suite.values.end()) return std::nullopt;
    return text(std::get<std::vector<std::uint8_t>>(found->second));
  }
  // Follows the same rules as storedDetails, for the UID list; looking at it is not recorded as a
  // call either.
  std::optional<std::vector<std::string>> storedSpeakers() {
    auto found = suite.values.find(kMutedSpeakersKey);
    if (found == suite.values.end()) return std::nullopt;
    return std::get<std::vector<std::string>>(found->second);
  }

  // Declared before defaults, which is constructed from it; members are initialised in the order
  // of declaration.
  fakes::FakeSuite suite;
  fakes::FakeUserDefaults defaults{suite};
};

TEST_F(MuteRecordsStore, StoreWritesBothKeysOrNeither) {
  // Both keys start with old values, so leaving them untouched can be told from removing them.
  plant(kMutedOutputDetailsKey, bytes("[]"));
  plant(kMutedSpeakersKey, std::vector<std::string>{"old"});
  // The byte 0xff cannot occur in UTF-8, so the details have no JSON form. The old list must
  // survive as well, which means the encoding has to succeed before either key is written.
  EXPECT_FALSE(storeMuteRecords({{"a\xff", {0}, {}, std::nullopt}}, defaults));
  EXPECT_EQ(storedSpeakers(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(storedDetails(), "[]");
  // saveMuteRecords, by the stored form's rule, puts the new list beside the old details.
  saveMuteRecords({{"a\xff", {0}, {}, std::nullopt}}, defaults);
  EXPECT_EQ(storedSpeakers(), (std::vector<std::string>{"a\xff"}));
  EXPECT_EQ(storedDetails(), "[]");

  EXPECT_TRUE(storeMuteRecords({{"a", {0}, {}, std::nullopt}}, defaults));
  EXPECT_EQ(storedSpeakers(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(storedDetails(), R"([{"uid":"a","mutedElements":[0],"volumes":[]}])");
  // An empty list counts as stored and gives true, although it removes the keys instead of writing
  // [].
  EXPECT_TRUE(storeMuteRecords({}, defaults));
  EXPECT_EQ(storedSpeakers(), std::nullopt);
  EXPECT_EQ(storedDetails(), std::nullopt);
}

TEST_F(MuteRecordsStore, LoadReadsTheDetailsThenTheSpeakerList) {
  plant(kMutedOutputDetailsKey, bytes(R"([{"uid":"a","mutedElements":[2],"volumes":[]}])"));
  plant(kMutedSpeakersKey, std::vector<std::string>{"a", "b"});
  // UID a already has a detailed record, so its place in the list adds nothing and element 2
  // stays. UID b is only listed and gets a record muting element 0.
  EXPECT_EQ(loadMuteRecords(defaults), (MuteRecords{{"a", {2}, {}, std::nullopt}, {"b", {0}, {}, std::nullopt}}));
  EXPECT_EQ(suite.calls,
            (std::vector<std::string>{"dataForKey:KavelinMutedOutputDetails", "stringArrayForKey:KavelinMutedSpeakers"}));
}

TEST_F(MuteRecordsStore, KeysOfAnotherTypeCountAsNone) {
  // The details as a string rather than bytes, the speaker list as bytes or a single string.
  plant(kMutedOutputDetailsKey, std::string(R"([{"uid":"a","mutedElements":[2],"volumes":[]}])"));
  // The details planted above would be readable as bytes. If the string were accepted, a record
  // for a would appear in the result.
  plant(kMutedSpeakersKey, std::vector<std::string>{"b"});
  EXPECT_EQ(loadMuteRecords(defaults), (MuteRecords{{"b", {0}, {}, std::nullopt}}));

  // Now the other way round: the details are readable and the list has the wrong type three times
  // in turn, as bytes, as a string and as a Boolean. The detailed record must come through each
  // time.
  plant(kMutedOutputDetailsKey, bytes(R"([{"uid":"a","mutedElements":[2],"volumes":[]}])"));
  plant(kMutedSpeakersKey, bytes("b"));
  EXPECT_EQ(loadMuteRecords(defaults), (MuteRecords{{"a", {2}, {}, std::nullopt}}));
  plant(kMutedSpeakersKey, std::string("b"));
  EXPECT_EQ(loadMuteRecords(defaults), (MuteRecords{{"a", {2}, {}, std::nullopt}}));
  plant(kMutedSpeakersKey, true);
  EXPECT_EQ(loadMuteRecords(defaults), (MuteRecords{{"a", {2}, {}, std::nullopt}}));
  EXPECT_TRUE(suite.values.contains(kMutedSpeakersKey)) << "loading writes nothing";
}

TEST_F(MuteRecordsStore, SavingThenLoadingGivesTheSameRecords) {
  // Gathers what a careless round trip would change: a UID used by two separate records, a
  // repeated element, originals outside 0 to 1, an empty UID and one with a NUL inside. Each
  // record has something to undo, because a load would drop one that had not.
  const MuteRecords records = {
      {"BuiltInSpeakerDevice", {0}, {{1, 0.5f}}, std::nullopt},
      {"e\u0301 \"usb\"\n", {3, 3, 0}, {{0, 0.1f}, {0, 1e-7f}, {9, kFloatMax}}, true},
      {"BuiltInSpeakerDevice", {}, {{2, -0.5f}, {4, 1.5f}}, false},
      {"", {4294967295u}, {}, std::nullopt},
      {"a\0b"s, {1}, {}, std::nullopt},
  };
  saveMuteRecords(records, defaults);
  // The list is written before the details, with one call for each key.
  EXPECT_EQ(suite.calls,
            (std::vector<std::string>{"setObject:KavelinMutedSpeakers", "setObject:KavelinMutedOutputDetails"}));
  // One UID for each record in record order, so the shared UID is listed twice.
  EXPECT_EQ(storedSpeakers(), (std::vector<std::string>{"BuiltInSpeakerDevice", "e\u0301 \"usb\"\n",
                                                        "BuiltInSpeakerDevice", "", "a\0b"s}));
  // The load also merges the list just saved; since every UID in it has a detailed record, nothing
  // is added.
  EXPECT_EQ(loadMuteRecords(defaults), records);
}

TEST_F(MuteRecordsStore, SavingOneRecordStoresOneUidAndAOneElementArray) {
  saveMuteRecords({{"BuiltInSpeakerDevice", {0}, {{1, 0.5f}}, std::nullopt}}, defaults);
  // Even a single UID is stored as an array. A bare string under this key would count as no list
  // when loaded.
  EXPECT_EQ(storedSpeakers(), std::vector<std::string>{"BuiltInSpeakerDevice"});
  EXPECT_EQ(storedDetails(),
            R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[{"element":1,"original":0.5}]}])");
}

TEST_F(MuteRecordsStore, SavingAnEmptyListRemovesBothKeys) {
  plant(kMutedSpeakersKey, std::vector<std::string>{"a"});
  plant(kMutedOutputDetailsKey, bytes("[]"));
  // A key outside the mute records, planted to show that the removal touches only the two keys
  // that belong to them.
  plant(kBluetoothCutKey, true);
  saveMuteRecords({}, defaults);
  EXPECT_EQ(suite.calls, (std::vector<std::string>{"removeObjectForKey:KavelinMutedSpeakers",
                                                   "removeObjectForKey:KavelinMutedOutputDetails"}));
  EXPECT_FALSE(suite.values.contains(kMutedSpeakersKey));
  EXPECT_FALSE(suite.values.contains(kMutedOutputDetailsKey));
  EXPECT_TRUE(suite.values.contains(kBluetoothCutKey));
}

// The details are neither replaced nor removed when they cannot be encoded, so the two keys can
// describe different records after such a save.
TEST_F(MuteRecordsStore, UnwritableDetailsKeepTheirEarlierValueWhileTheListIsNew) {
  plant(kMutedSpeakersKey, std::vector<std::string>{"old"});
  plant(kMutedOutputDetailsKey, bytes("earlier"));
  // The first record could be written by itself; the NaN in the second makes the details as a
  // whole unwritable.
  saveMuteRecords({{"new", {0}, {}, std::nullopt}, {"x", {}, {{1, std::nanf("")}}, std::nullopt}}, defaults);
  EXPECT_EQ(suite.calls, std::vector<std::string>{"setObject:KavelinMutedSpeakers"});
  // The list still names both records, including x. With earlier details that cannot be read, as
  // here, a load would then give each of the two a record muting element 0.
  EXPECT_EQ(storedSpeakers(), (std::vector<std::string>{"new", "x"}));
  EXPECT_EQ(storedDetails(), "earlier");
}

TEST_F(MuteRecordsStore, MembersOfOtherNamesAreGoneAfterASave) {
  plant(kMutedOutputDetailsKey,
        bytes(R"([{"note":"x","uid":"a","mutedElements":[1.0],"volumes":[{"element":2,"original":5e-1,"k":1}],)"
              R"("failedAtPowerOn":null}])"));
  // Only the known members have a place in a record, so note and k are lost on the way through.
  // Values come back in the written spelling: 1.0 as 1, 5e-1 as 0.5, and a null failedAtPowerOn as
  // no member at all.
  saveMuteRecords(loadMuteRecords(defaults), defaults);
  EXPECT_EQ(storedDetails(), R"([{"uid":"a","mutedElements":[1],"volumes":[{"element":2,"original":0.5}]}])");
}

// The merge has to come before the filter. A record with nothing to undo still claims its UID, so
// the list adds no record for it, and only then is it dropped. Filtering first would let the list
// bring the UID back with element 0 muted.
TEST(DecodeMuteRecords, MergesTheSpeakerListAndDropsEmptyRecords) {
  // The second record lacks two members, which makes the whole text unreadable. Element 5 of a is
  // lost with it, and a listed a comes back with element 0 instead.
  const std::string unreadable = R"([{"uid":"a","mutedElements":[5],"volumes":[]},{"uid":"b"}])";
  const struct {
    const char* name;
    std::optional<std::string> details;
    std::optional<std::vector<std::string>> speakers;
    MuteRecords records;
  } cases[] = {
      {"both keys missing", std::nullopt, std::nullopt, {}},
      {"speaker list only", std::nullopt, {{"b", "a"}}, {{"b", {0}, {}, std::nullopt}, {"a", {0}, {}, std::nullopt}}},
      {"empty speaker list", std::nullopt, std::vector<std::string>{}, {}},
      {"repeated speaker UID", std::nullopt, {{"a", "a"}}, {{"a", {0}, {}, std::nullopt}}},
      {"unreadable details, their UIDs listed", unreadable, {{"a", "b"}},
       {{"a", {0}, {}, std::nullopt}, {"b", {0}, {}, std::nullopt}}},
      {"unreadable details, no list", unreadable, std::nullopt, {}},
      {"details without a list",
       R"([{"uid":"a","mutedElements":[1],"volumes":[]},{"uid":"b","mutedElements":[],"volumes":[]}])",
       std::nullopt,
       {{"a", {1}, {}, std::nullopt}}},
      {"listed UID whose record has nothing to undo",
       R"([{"uid":"a","mutedElements":[],"volumes":[],"failedAtPowerOn":true}])",
       {{"a", "b"}},
       {{"b", {0}, {}, std::nullopt}}},
      {"a volume alone keeps a record",
       R"([{"uid":"a","mutedElements":[],"volumes":[{"element":1,"original":0}]}])",
       {{"a"}},
       {{"a", {}, {{1, 0.0f}}, std::nullopt}}},
      {"records sharing a UID both stay",
       R"([{"uid":"a","mutedElements":[1],"volumes":[]},{"uid":"a","mutedElements":[2],"volumes":[]}])",
       {{"a"}},
       {{"a", {1}, {}, std::nullopt}, {"a", {2}, {}, std::nullopt}}},
      {"detailed records first, then the list's in its order",
       R"([{"uid":"m","mutedElements":[1],"volumes":[]},{"uid":"k","mutedElements":[2],"volumes":[]}])",
       {{"z", "k", "y", "m", "x"}},
       {{"m", {1}, {}, std::nullopt},
        {"k", {2}, {}, std::nullopt},
        {"z", {0}, {}, std::nullopt},
        {"y", {0}, {}, std::nullopt},
        {"x", {0}, {}, std::nullopt}}},
      {"canonically equal UIDs meet", R"([{"uid":"e\u0301","mutedElements":[1],"volumes":[]}])", {{"\u00e9"}},
       {{"e\u0301", {1}, {}, std::nullopt}}},
      {"canonically equal UIDs within the list", std::nullopt, {{"\u00e9", "e\u0301", "\u212b", "\u00c5"}},
       {{"\u00e9", {0}, {}, std::nullopt}, {"\u212b", {0}, {}, std::nullopt}}},
      {"UIDs that differ after a NUL stay apart", "[{\"uid\":\"a\\u0000b\",\"mutedElements\":[1],\"volumes\":[]}]",
       {{"a\0c"s, "a"}},
       {{"a\0b"s, {1}, {}, std::nullopt}, {"a\0c"s, {0}, {}, std::nullopt}, {"a", {0}, {}, std::nullopt}}},
  };
  for (const auto& test : cases) {
    std::optional<std::vector<std::uint8_t>> details;
    // A row without details passes none, as for an absent key, rather than an empty byte vector.
    if (test.details) details = bytes(*test.details);
    EXPECT_EQ(decodeMuteRecords(details, test.speakers), test.records) << test.name;
  }
}

TEST_F(MuteRecordsStore, ManyRecordsLoadAndSaveInLinearTime) {
  constexpr int kCount = 100000;
  MuteRecords stored;
  std::vector<std::string> speakers;
  for (int i = 0; i < kCount; ++i) {
    stored.push_back({"device-" + std::to_string(i), {0, 1}, {{2, 0.25f}}, i % 2 == 0});
    // Half the list names stored records, half names devices of its own.
    speakers.push_back("device-" + std::to_string(i % 2 == 0 ? i : kCount + i));
  }
  plant(kMutedOutputDetailsKey, *encodeMuteRecordDetails(stored));
  plant(kMutedSpeakersKey, speakers);

  // The clock starts after the data is built and planted, so it covers just one load and one save.
  // A steady clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  const MuteRecords loaded = loadMuteRecords(defaults);
  saveMuteRecords(loaded, defaults);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  // 100000 stored records plus the 50000 listed devices that have none, so 150000.
  EXPECT_EQ(loaded.size(), static_cast<std::size_t>(kCount + kCount / 2));
  EXPECT_EQ(storedSpeakers()->size(), loaded.size());
  // Generous: a search of the records for each listed UID would take minutes here.
  EXPECT_LT(elapsed.count(), 30.0);
  std::cout << "load and save of " << loaded.size() << " records: " << elapsed.count() << " s\n";
}

}  // namespace
}  // namespace kavelin
