// Long lists through the suite file: every item back, in order.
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

// The index makes each item distinct, so a lost, repeated or swapped item shows up when the lists
// are compared: uids(3) gives uid-0, uid-1, uid-2.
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
    // This second store never saw the setObject call, and the first one is already destroyed, so
    // the list has to come from the suite file. Each round replaces the list of the round before.
    std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
    std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
    EXPECT_EQ(defaults->stringArrayForKey("KavelinMutedSpeakers"), uids(count)) << count;
  }
}

}  // namespace
}  // namespace platform
