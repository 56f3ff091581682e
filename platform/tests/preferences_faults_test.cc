// The store's synchronisation when file calls fail, when another process holds the lock, and
// when something other than a suite lies at the suite's names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_lock.h"
#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "platform/property_list.h"
#include "platform/unique_fd.h"
#include "testing/fake_files.h"
#include "testing/temp_home.h"

namespace platform {
namespace {

using fakes::FakeFiles;
using testing_support::readFile;

constexpr const char* kSuite = "com.ostrane.Kavelin.Mac";
constexpr const char* kSuiteName = "com.ostrane.Kavelin.Mac.plist";

std::string suiteFolder() { return testing_support::configFolder(); }
std::string suitePath() { return suiteFolder() + "/" + kSuiteName; }

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::string> folderEntries() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(suiteFolder(), error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A suite as the main application leaves it after the typical event.
std::vector<std::uint8_t> oldSuite() {
  PropertyList dictionary = emptyPropertyList();
  setValue(dictionary, "KavelinBluetoothCut", addBool(dictionary, true));
  setValue(dictionary, "KavelinMutedSpeakers", addStringArray(dictionary, {"BuiltInSpeakerDevice"}));
  setValue(dictionary, "Other", addStringArray(dictionary, {"kept"}));
  return bytesOf(writeBinaryPropertyList(dictionary));
}

// What the guard changes in the typical event.
void changeAsTheGuardDoes(UserDefaults& defaults) {
  defaults.setBool(false, "KavelinBluetoothCut");
  defaults.removeObjectForKey("KavelinMutedSpeakers");
  defaults.setObject(std::vector<std::uint8_t>{'[', ']'}, "KavelinMutedOutputDetails");
}

// The file one faultless synchronisation of those changes leaves.
std::vector<std::uint8_t> newSuite(const std::optional<std::vector<std::uint8_t>>& old) {
  std::filesystem::remove_all(suiteFolder());
  if (old) testing_support::writeFile(suitePath(), *old);
  FakeFiles files;
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(files);
  changeAsTheGuardDoes(*preferences->initWithSuiteName(kSuite));
  EXPECT_TRUE(preferences->appSynchronize(kSuite));
  std::vector<std::uint8_t> written = readFile(suitePath());
  std::filesystem::remove_all(suiteFolder());
  return written;
}

// Fails the 1st, 2nd, ... file call of a synchronisation that writes the suite, until one
// runs with no fault injected.
void sweepFailures(const std::optional<std::vector<std::uint8_t>>& old) {
  const std::vector<std::uint8_t> expected = newSuite(old);
  ASSERT_FALSE(expected.empty());
  const std::vector<std::string> afterWrite = {kSuiteName};

  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth) + " of the synchronisation");
    std::filesystem::remove_all(suiteFolder());
    if (old) testing_support::writeFile(suitePath(), *old);

    FakeFiles files;
    std::unique_ptr<Preferences> preferences = makeSystemPreferences(files);
    std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
    ASSERT_NE(defaults, nullptr);
    changeAsTheGuardDoes(*defaults);
    const std::size_t callsBefore = files.calls.size();
    files.failCall(static_cast<int>(callsBefore) + nth);
    // A reader looking at any moment sees the old file or the new one, never a partial one.
    files.beforeCall = [&](const FakeFiles::Record&) {
      if (!testing_support::fileExists(suitePath())) {
        EXPECT_FALSE(old) << "the suite went missing during the synchronisation";
      } else {
        std::vector<std::uint8_t> now = readFile(suitePath());
        EXPECT_TRUE(now == expected || now == old) << "a partial suite";
      }
    };
    bool written = preferences->appSynchronize(kSuite);
    files.beforeCall = nullptr;

    EXPECT_EQ(files.openDescriptorCount(), 0u);
    if (written) {
      EXPECT_EQ(readFile(suitePath()), expected);
      EXPECT_EQ(folderEntries(), afterWrite);
    } else if (old) {
      EXPECT_EQ(readFile(suitePath()), *old);
      EXPECT_EQ(folderEntries(), afterWrite) << "a temporary file was left behind";
    } else {
      EXPECT_TRUE(folderEntries().empty()) << "a file was left behind";
    }

    // The changes are kept until they are written: the next synchronisation writes them.
    files.clearFaults();
    EXPECT_TRUE(preferences->appSynchronize(kSuite));
    EXPECT_EQ(readFile(suitePath()), expected);
    EXPECT_EQ(folderEntries(), afterWrite);
    EXPECT_FALSE(defaults->boolForKey("KavelinBluetoothCut"));
    EXPECT_EQ(defaults->stringArrayForKey("KavelinMutedSpeakers"), std::nullopt);

    if (files.injectedCount() == 0) {
      EXPECT_TRUE(written);
      return;
    }
    ASSERT_LT(nth, 100) << "the sweep does not end";
  }
}

TEST(PreferencesFaults, EveryFailingCallLeavesTheOldOrTheNewSuiteAndTheChangesPending) {
  {
    SCOPED_TRACE("replacing a suite");
    sweepFailures(oldSuite());
  }
  {
    SCOPED_TRACE("no folder yet");
    sweepFailures(std::nullopt);
  }
}

TEST(PreferencesFaults, WritesWithinSecondsWhileAnotherProcessHoldsTheLock) {
  const std::vector<std::uint8_t> expected = newSuite(oldSuite());
  testing_support::writeFile(suitePath(), oldSuite());
  // An open file description of its own stands for the other process: flock locks conflict
  // between descriptions, even within one process.
  UniqueFd holder(::open(lockPathFor(suitePath()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  FakeFiles files;
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(files);
  changeAsTheGuardDoes(*preferences->initWithSuiteName(kSuite));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(preferences->appSynchronize(kSuite));
  auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(readFile(suitePath()), expected);
  EXPECT_GE(waited, kLockWait - std::chrono::milliseconds(50)) << "it did not wait for the lock";
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(PreferencesFaults, AFifoAtTheSuitesNameIsNeitherWaitedOnNorReplaced) {
  ASSERT_EQ(::mkfifo(suitePath().c_str(), 0600), 0);
  FakeFiles files;
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(files);
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  ASSERT_NE(defaults, nullptr);
  changeAsTheGuardDoes(*defaults);
  EXPECT_FALSE(preferences->appSynchronize(kSuite));

  struct stat status {};
  ASSERT_EQ(::lstat(suitePath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(folderEntries(), std::vector<std::string>{kSuiteName});
}

// A link planted at the temporary's predictable name: followed, it would overwrite the outside
// file and then be renamed onto the suite.
TEST(PreferencesFaults, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  testing_support::writeFile(suitePath(), oldSuite());
  const std::string outside = testing_support::testRoot() + "/outside";
  testing_support::writeFile(outside, std::string("not yours"));
  ASSERT_EQ(::symlink(outside.c_str(), temporaryPathFor(suitePath(), ::getpid()).c_str()), 0);

  FakeFiles files;
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(files);
  changeAsTheGuardDoes(*preferences->initWithSuiteName(kSuite));
  preferences->appSynchronize(kSuite);

  EXPECT_EQ(testing_support::readText(outside), "not yours");
  struct stat status {};
  ASSERT_EQ(::lstat(suitePath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode)) << "the suite became the planted link";
}

}  // namespace
}  // namespace platform
