// Suite files whose text the property-list library would alter on a rewrite (inputs the
// fuzzer found, kept in its corpus) are left alone, and proper text still round-trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/preferences-linux.h"
#include "platform/preferences.h"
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

TEST(PreferencesText, LeavesAFileAloneWhoseKeysTheLibraryWouldAlter) {
  for (const char* entry : {"xml_key_not_utf8", "binary_key_with_nul"}) {
    SCOPED_TRACE(entry);
    std::vector<std::uint8_t> original = corpusEntry(entry);
    ASSERT_FALSE(original.empty());
    testing_support::writeFile(suitePath(), original);

    EXPECT_EQ(readSuiteFile(systemFiles(), suitePath()).state, SuiteFileState::unreadable);
    clearCutFlag();
    EXPECT_EQ(testing_support::readFile(suitePath()), original);
  }
}

TEST(PreferencesText, KeepsWellFormedTextThroughARewrite) {
  plist_t dictionary = plist_new_dict();
  plist_dict_set_item(dictionary, "KavelinBluetoothCut", plist_new_bool(1));
  plist_dict_set_item(dictionary, "スピーカー é 😀", plist_new_string("出力 ü 😀"));
  std::string bytes = binaryPropertyList(dictionary);
  plist_free(dictionary);
  testing_support::writeFile(suitePath(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

  clearCutFlag();

  PlistNode stored = parsePropertyList(testing_support::readFile(suitePath()));
  ASSERT_TRUE(PLIST_IS_DICT(stored.get()));
  std::uint8_t cut = 1;
  plist_get_bool_val(plist_dict_get_item(stored.get(), "KavelinBluetoothCut"), &cut);
  EXPECT_EQ(cut, 0);
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(plist_dict_get_item(stored.get(), "スピーカー é 😀"), &length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), "出力 ü 😀");
}

}  // namespace
}  // namespace platform
