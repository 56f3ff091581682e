// Long lists through the suite file: the library keeps the arrays it builds and the arrays it
// reads in different forms, and the store walks read arrays itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "platform/tests/preferences_test_files.h"

namespace platform {
namespace {

constexpr const char* kSuite = "com.ostrane.Kavelin.Mac";

std::vector<std::string> uids(std::size_t count) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back("uid-" + std::to_string(i));
  return list;
}

TEST(PreferencesLongLists, ReadBackWholeAndInOrder) {
  for (std::size_t count : {1u, 101u, 5000u}) {
    {
      std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
      std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
      defaults->setObject(uids(count), "KavelinMutedSpeakers");
      ASSERT_TRUE(preferences->appSynchronize(kSuite));
    }
    std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
    std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
    EXPECT_EQ(defaults->stringArrayForKey("KavelinMutedSpeakers"), uids(count)) << count;
  }
}

TEST(PreferencesLongLists, ArrayItemsGivesEveryItemOnce) {
  PlistNode built(plist_new_array());
  for (const std::string& uid : uids(300)) plist_array_append_item(built.get(), plist_new_string(uid.c_str()));
  PlistNode read = parsePropertyList(
      [&] {
        std::string bytes = binaryPropertyList(built.get());
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      }());
  for (plist_t array : {built.get(), read.get()}) {
    std::vector<plist_t> items = arrayItems(array);
    ASSERT_EQ(items.size(), 300u);
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::uint64_t length = 0;
      EXPECT_STREQ(plist_get_string_ptr(items[i], &length), ("uid-" + std::to_string(i)).c_str());
    }
  }
  PlistNode text(plist_new_string("not an array"));
  EXPECT_TRUE(arrayItems(text.get()).empty());
}

}  // namespace
}  // namespace platform
