// Suite files with text that libplist would alter on a rewrite (inputs the fuzzer found, kept
// in its corpus): XML ones are left alone, binary ones keep that text through a rewrite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "platform/property_list_file.h"
#include "platform/tests/preferences_test_files.h"
#include "testing/temp_home.h"

#ifndef KAVELIN_SOURCE_DIR
#error "KAVELIN_SOURCE_DIR must name the source tree"
#endif

namespace platform {
namespace {

constexpr const char* kSuite = "com.ostrane.Kavelin.Mac";

std::string suitePath() { return testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

std::vector<std::uint8_t> corpusEntry(const std::string& name) {
  return testing_support::readFile(std::string(KAVELIN_SOURCE_DIR) + "/fuzz/corpus/preferences_file/" + name);
}

// What the guard does to the suite in the typical event, then its final synchronisation.
void clearCutFlag() {
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  std::unique_ptr<UserDefaults> suite = preferences->initWithSuiteName(kSuite);
  ASSERT_TRUE(suite);
  suite->setBool(false, "KavelinBluetoothCut");
  suite->removeObjectForKey("KavelinMutedSpeakers");
  preferences->appSynchronize(kSuite);
}

TEST(PreferencesText, LeavesAnXmlFileAloneWhoseKeysTheLibraryWouldAlter) {
  std::vector<std::uint8_t> original = corpusEntry("xml_key_not_utf8");
  ASSERT_FALSE(original.empty());
  testing_support::writeFile(suitePath(), original);

  EXPECT_EQ(readSuiteFile(systemFiles(), suitePath()).state, SuiteFileState::unreadable);
  clearCutFlag();
  EXPECT_EQ(testing_support::readFile(suitePath()), original);
}

// Binary text that is not UTF-8 as such (a NUL in a key or a string, a lone surrogate) is
// read whole, and every value the guard does not own comes back in its very bytes.
TEST(PreferencesText, KeepsEveryOtherValueOfABinaryFileByteForByte) {
  for (const char* entry : {"binary_key_with_nul", "binary_string_with_nul", "binary_lone_surrogate"}) {
    SCOPED_TRACE(entry);
    std::vector<std::uint8_t> original = corpusEntry(entry);
    ASSERT_FALSE(original.empty());
    testing_support::writeFile(suitePath(), original);
    SuiteFile before = readSuiteFile(systemFiles(), suitePath());
    ASSERT_EQ(before.state, SuiteFileState::dictionary);

    {
      std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
      std::unique_ptr<UserDefaults> suite = preferences->initWithSuiteName(kSuite);
      ASSERT_TRUE(suite);
      if (std::string(entry) == "binary_string_with_nul") {
        EXPECT_EQ(suite->stringArrayForKey("KavelinMutedSpeakers"), std::vector<std::string>{std::string("Built\0In", 8)});
      }
      suite->setBool(false, "KavelinBluetoothCut");
      EXPECT_TRUE(preferences->appSynchronize(kSuite));
    }

    SuiteFile after = readSuiteFile(systemFiles(), suitePath());
    ASSERT_EQ(after.state, SuiteFileState::dictionary);
    std::size_t kept = 0;
    for (const DictionaryEntry& entryBefore : dictionaryEntries(*before.dictionary, before.dictionary->top)) {
      if (entryBefore.key == "KavelinBluetoothCut") continue;
      std::optional<std::uint32_t> value = findValue(*after.dictionary, entryBefore.key);
      ASSERT_TRUE(value.has_value()) << testing::PrintToString(entryBefore.key);
      EXPECT_TRUE(sameValue(*before.dictionary, entryBefore.value, *after.dictionary, *value));
      ++kept;
    }
    EXPECT_GT(kept, 0u);
    std::optional<std::uint32_t> cut = findValue(*after.dictionary, "KavelinBluetoothCut");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(boolValue(*after.dictionary, *cut), false);
  }
}

TEST(PreferencesText, KeepsWellFormedTextThroughARewrite) {
  PropertyList dictionary = emptyPropertyList();
  setValue(dictionary, "KavelinBluetoothCut", addBool(dictionary, true));
  setValue(dictionary, "スピーカー é 😀", addString(dictionary, "出力 ü 😀"));
  std::string bytes = writeBinaryPropertyList(dictionary);
  testing_support::writeFile(suitePath(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

  clearCutFlag();

  std::optional<PropertyList> stored = parsePropertyList(testing_support::readFile(suitePath()));
  ASSERT_TRUE(stored.has_value());
  std::optional<std::uint32_t> cut = findValue(*stored, "KavelinBluetoothCut");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(boolValue(*stored, *cut), false);
  std::optional<std::uint32_t> text = findValue(*stored, "スピーカー é 😀");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(stringValue(*stored, *text), "出力 ü 😀");
}

// A UID is never cut: one with a NUL, and one with a lone surrogate, come back whole from the
// store and are stored back in the same bytes.
TEST(PreferencesText, StoresUidsBackWhole) {
  const std::vector<std::string> uids = {std::string("X\0Y", 3), "A\xed\xa0\x80" "B", std::string("\xc3\xa9\0", 3)};
  PropertyList dictionary = emptyPropertyList();
  setValue(dictionary, "KavelinMutedSpeakers", addStringArray(dictionary, uids));
  std::string bytes = writeBinaryPropertyList(dictionary);
  testing_support::writeFile(suitePath(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  {
    std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
    std::unique_ptr<UserDefaults> suite = preferences->initWithSuiteName(kSuite);
    std::optional<std::vector<std::string>> read = suite->stringArrayForKey("KavelinMutedSpeakers");
    ASSERT_EQ(read, uids);
    suite->setObject(std::vector<std::string>(read->rbegin(), read->rend()), "KavelinMutedSpeakers");
    ASSERT_TRUE(preferences->appSynchronize(kSuite));
  }
  std::optional<PropertyList> stored = parsePropertyList(testing_support::readFile(suitePath()));
  ASSERT_TRUE(stored.has_value());
  std::optional<std::uint32_t> speakers = findValue(*stored, "KavelinMutedSpeakers");
  ASSERT_TRUE(speakers.has_value());
  std::optional<std::span<const std::uint32_t>> items = arrayItems(*stored, *speakers);
  ASSERT_TRUE(items && items->size() == uids.size());
  std::optional<std::uint32_t> original = findValue(dictionary, "KavelinMutedSpeakers");
  std::span<const std::uint32_t> written = *arrayItems(dictionary, *original);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    EXPECT_EQ(encodingOf(*stored, (*items)[i]), encodingOf(dictionary, written[uids.size() - 1 - i])) << i;
  }
}

}  // namespace
}  // namespace platform
