// The record calls through the built library, each result read back with the guard's own
// reader of the suite.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavelin.h"
#include "platform/files.h"
#include "platform/preferences.h"
#include "platform/property_list.h"
#include "platform/property_list_file.h"
#include "shared/mute_records.h"
#include "shared/shared_preferences.h"
#include "testing/guard_process.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using kavelin::MuteRecords;
using kavelin::OutputMuteRule::Record;
using testing_support::suitePath;

// The suite as the guard opens it: its records, its UID list and its cut flag.
struct GuardView {
  // Compared as a whole vector in the tests, so the order of the records counts as well as their
  // contents.
  MuteRecords records;
  // Optional, so that a removed key (nullopt) can be told from a stored empty list.
  std::optional<std::vector<std::string>> speakers;
  // Empty records alone would not show whether the details key is gone or holds nothing.
  bool detailsStored = false;
  // False for a missing flag as well as for a stored false; where the difference matters, a test
  // reads cutFlag() instead.
  bool cut = false;
};

// Opens the files, the preferences and the suite anew on each call, so no object from an earlier
// call can answer for what the library has written since.
GuardView guardView() {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<kavelin::SharedPreferences> suite = kavelin::openSharedPreferences(*preferences);
  // A suite that does not open gives the default view: no records, no speaker list, both flags
  // false.
  if (!suite) return {};
  // The values fill GuardView in the order of its fields. The last two are both bool, so swapping
  // them would still compile.
  return {kavelin::loadMuteRecords(*suite), suite->stringArrayForKey(kavelin::kMutedSpeakersKey),
          suite->dataForKey(kavelin::kMutedOutputDetailsKey).has_value(), suite->boolForKey(kavelin::kBluetoothCutKey)};
}

// Keeps order and duplicates: the speaker list has one entry per record, so a device with two
// records appears in it twice.
std::vector<std::string> uidsOf(const MuteRecords& records) {
  std::vector<std::string> uids;
  for (const Record& record : records) uids.push_back(record.uid);
  return uids;
}

// The identity of the suite's file, which a write replaces.
struct FileIdentity {
  // Kept beside the inode so that two missing files compare equal and a missing one never equals
  // an existing one.
  bool present = false;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Any failure of stat counts as a missing file, so a test that compares identities first asserts
// that the file is present.
FileIdentity suiteIdentity() {
  struct stat status {};
  if (::stat(suitePath().c_str(), &status) != 0) return {};
  return {true, status.st_ino};
}

// The calls switch between two devices and between mutes and volumes, so the later call for a
// device has to join the record it already has instead of adding a second one.
TEST(LibraryRecords, WhatTheLibraryRecordsTheGuardReads) {
  ASSERT_EQ(kavelin_record_mute("BuiltInSpeakerDevice", 0), 0);
  ASSERT_EQ(kavelin_record_volume("BuiltInSpeakerDevice", 1, 0.5f), 0);
  ASSERT_EQ(kavelin_record_volume("USB-Headset", 0, 0.8f), 0);
  // The largest 32-bit element: a signed or narrower step on the way to the file and back would
  // change it.
  ASSERT_EQ(kavelin_record_mute("USB-Headset", 4294967295u), 0);
  ASSERT_EQ(kavelin_record_bluetooth_cut(1), 0);

  GuardView view = guardView();
  // One record per device, in the order the devices were first named. The last member is the
  // failedAtPowerOn mark, which none of these calls sets.
  const MuteRecords expected = {
      {"BuiltInSpeakerDevice", {0}, {{1, 0.5f}}, std::nullopt},
      {"USB-Headset", {4294967295u}, {{0, 0.8f}}, std::nullopt},
  };
  EXPECT_EQ(view.records, expected);
  EXPECT_EQ(view.speakers, uidsOf(expected));
  EXPECT_TRUE(view.cut);

  ASSERT_EQ(kavelin_record_bluetooth_cut(0), 0);
  EXPECT_FALSE(guardView().cut);
  EXPECT_EQ(testing_support::cutFlag(), "0");  // written false, not removed
}

TEST(LibraryRecords, RepeatsKeepTheFirstAndForgettingWhatIsNotThereWritesNothing) {
  ASSERT_EQ(kavelin_record_mute("Speaker", 0), 0);
  ASSERT_EQ(kavelin_record_volume("Speaker", 2, 0.25f), 0);
  // Taken after the two real changes, so that one comparison after the calls below covers them
  // all.
  const FileIdentity written = suiteIdentity();
  ASSERT_TRUE(written.present);

  // Each of these changes nothing: the file is not replaced.
  EXPECT_EQ(kavelin_record_mute("Speaker", 0), 0);
  EXPECT_EQ(kavelin_record_volume("Speaker", 2, 0.0f), 0);  // the value before the first lowering stays
  EXPECT_EQ(kavelin_forget_mute("Speaker", 7), 0);
  // Element 0 is muted but has no volume recorded: the two are kept apart, and a mute does not
  // count as a volume to forget.
  EXPECT_EQ(kavelin_forget_volume("Speaker", 0), 0);
  EXPECT_EQ(kavelin_forget_mute("Elsewhere", 0), 0);
  EXPECT_EQ(kavelin_forget_device("Elsewhere"), 0);
  EXPECT_EQ(kavelin_record_bluetooth_cut(0), 0);  // absent reads as false
  EXPECT_EQ(suiteIdentity(), written);
  EXPECT_EQ(guardView().records, (MuteRecords{{"Speaker", {0}, {{2, 0.25f}}, std::nullopt}}));

  // The record outlives its last mute because the volume of element 2 is still in it; it goes once
  // both are empty.
  EXPECT_EQ(kavelin_forget_mute("Speaker", 0), 0);
  EXPECT_EQ(guardView().records, (MuteRecords{{"Speaker", {}, {{2, 0.25f}}, std::nullopt}}));
  // The last change undone: both keys go.
  EXPECT_EQ(kavelin_forget_volume("Speaker", 2), 0);
  GuardView view = guardView();
  EXPECT_TRUE(view.records.empty());
  EXPECT_EQ(view.speakers, std::nullopt);
  EXPECT_FALSE(view.detailsStored);
}

// Both calls succeed with nothing to change, and must find that out without creating the suite on
// the way.
TEST(LibraryRecords, NoFileIsMadeForNothing) {
  EXPECT_EQ(kavelin_forget_device("Speaker"), 0);
  EXPECT_EQ(kavelin_record_bluetooth_cut(0), 0);
  EXPECT_FALSE(testing_support::fileExists(testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"));
}

TEST(LibraryRecords, ADeviceIsFoundByItsCanonicalUidAndForgottenWhole) {
  // Another writer's records: a UID listed alone (its element 0 muted), and two records of one
  // device, which the guard keeps apart.
  testing_support::recordMutes(
      R"([{"uid":"Caf\u00e9","mutedElements":[1],"volumes":[],"failedAtPowerOn":true},)"
      R"({"uid":"Other","mutedElements":[3],"volumes":[]},{"uid":"Caf\u00e9","mutedElements":[2],"volumes":[]}])",
      {"Café", "Other", "Café", "ListedOnly"});

  // "e" and a combining acute accent is the same UID as "é".
  ASSERT_EQ(kavelin_record_mute("Cafe\xcc\x81", 5), 0);
  // Its entry in the list already stands for element 0, so adding element 1 must give {0, 1}, not
  // {1}.
  ASSERT_EQ(kavelin_record_mute("ListedOnly", 1), 0);
  GuardView view = guardView();
  // The new mute joins the first record of the device: {1} becomes {1, 5}, while the later record
  // keeps {2}. The failedAtPowerOn mark of the first record survives the change.
  EXPECT_EQ(view.records, (MuteRecords{{"Café", {1, 5}, {}, true},
                                       {"Other", {3}, {}, std::nullopt},
                                       {"Café", {2}, {}, std::nullopt},
                                       {"ListedOnly", {0, 1}, {}, std::nullopt}}));
  // The other spelling of the UID adds no entry, and the list stays in step with the records,
  // duplicate included.
  EXPECT_EQ(view.speakers, (std::vector<std::string>{"Café", "Other", "Café", "ListedOnly"}));

  // Recording touched one of the device's two records; forgetting has to remove both, along with
  // both list entries.
  ASSERT_EQ(kavelin_forget_device("Cafe\xcc\x81"), 0);
  view = guardView();
  EXPECT_EQ(view.records, (MuteRecords{{"Other", {3}, {}, std::nullopt}, {"ListedOnly", {0, 1}, {}, std::nullopt}}));
  EXPECT_EQ(view.speakers, (std::vector<std::string>{"Other", "ListedOnly"}));
}

TEST(LibraryRecords, EveryOtherKeyKeepsItsValueTypeAndBytes) {
  // Keys of the main application's own, in encodings our writer would not choose.
  platform::PropertyList list = platform::emptyPropertyList();
  // The length is given here and in the next value because the bytes include zeros, at which a
  // plain C string would end.
  platform::setValue(list, "Text", platform::addString(list, std::string("a\0b", 3)));
  platform::setValue(list, "Wide", testing_support::addEncoded(list, std::string("\x13\0\0\0\0\0\0\0\x05", 9)));
  platform::setValue(list, "Number", platform::addReal(list, 0.1));
  platform::setValue(list, "KavelinBluetoothCut", platform::addInteger(list, 1));
  testing_support::writeFile(suitePath(), platform::writeBinaryPropertyList(list));

  // A real change, so the suite is written again; without it the comparison below would look at an
  // untouched file.
  ASSERT_EQ(kavelin_record_mute("Speaker", 0), 0);
  ASSERT_EQ(kavelin_record_bluetooth_cut(1), 0);  // reads as true already: the integer stays

  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  // Read as a raw property list, since the typed getters would hide a change of a value's type.
  std::optional<platform::PropertyList> after = platform::readSuiteFile(*files, suitePath()).dictionary;
  ASSERT_TRUE(after.has_value());
  for (const char* key : {"Text", "Wide", "Number", "KavelinBluetoothCut"}) {
    std::optional<std::uint32_t> before = platform::findValue(list, key);
    std::optional<std::uint32_t> now = platform::findValue(*after, key);
    ASSERT_TRUE(before && now) << key;
    // A value's number belongs to its own list and may differ after a write, so the values are
    // compared through both lists, not by number.
    EXPECT_TRUE(platform::sameValue(list, *before, *after, *now)) << key;
  }
  EXPECT_EQ(guardView().records.size(), 1u);
}

// The empty string is a UID like any other here; a null pointer is what the calls refuse with
// EINVAL.
TEST(LibraryRecords, UidsOfAnyLengthAndAnyCharacterRoundTrip) {
  const std::string uids[] = {
      "",
      std::string(1 << 20, 'x'),                      // 1 MiB
      "quote \" backslash \\ slash / tab \t newline \n bell \x07 escape \x1b del \x7f",
      "ユーザーのスピーカー 🎧",
      "\xef\xbf\xbf\xf4\x8f\xbf\xbf",                 // U+FFFF and U+10FFFF
  };
  MuteRecords expected;
  for (const std::string& uid : uids) {
    // The message shows 40 bytes at most, so a failure does not print the 1 MiB UID.
    ASSERT_EQ(kavelin_record_mute(uid.c_str(), 4294967295u), 0) << uid.substr(0, 40);
    expected.push_back({uid, {4294967295u}, {}, std::nullopt});
  }
  GuardView view = guardView();
  EXPECT_EQ(view.records, expected);
  EXPECT_EQ(view.speakers, uidsOf(expected));
}

TEST(LibraryRecords, RefusesWhatHasNoStoredFormAndWritesNothing) {
  ASSERT_EQ(kavelin_record_mute("Speaker", 0), 0);
  // Must come before the table: its initializers make the calls, and the loop below merely
  // compares the results.
  const std::vector<std::uint8_t> before = testing_support::readFile(suitePath());
  const struct {
    const char* name;
    int result;
    int expected;
  } cases[] = {
      {"a NaN volume", kavelin_record_volume("Speaker", 1, std::nanf("")), EINVAL},
      {"an infinite volume", kavelin_record_volume("Speaker", 1, std::numeric_limits<float>::infinity()), EINVAL},
      {"no UID, mute", kavelin_record_mute(nullptr, 0), EINVAL},
      {"no UID, volume", kavelin_record_volume(nullptr, 0, 0.5f), EINVAL},
      {"no UID, forget", kavelin_forget_mute(nullptr, 0), EINVAL},
      {"no UID, forget volume", kavelin_forget_volume(nullptr, 0), EINVAL},
      {"no UID, forget device", kavelin_forget_device(nullptr), EINVAL},
      {"a UID that is not UTF-8", kavelin_record_mute("Speaker\xff", 0), EILSEQ},
      {"a lone surrogate", kavelin_record_volume("\xed\xa0\x80", 0, 0.5f), EILSEQ},
      {"an overlong form", kavelin_forget_device("\xc0\xaf"), EILSEQ},
      {"pid 1", kavelin_hand_over(1), EINVAL},
      {"pid 0", kavelin_hand_over(0), EINVAL},
      {"a negative pid", kavelin_hand_over(-5), EINVAL},
  };
  for (const auto& test : cases) EXPECT_EQ(test.result, test.expected) << test.name;
  EXPECT_EQ(testing_support::readFile(suitePath()), before);
  // The refused hand-overs must leave nothing under this name in the data folder either.
  EXPECT_FALSE(testing_support::fileExists(testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac"));
}

// Errors come back as the result alone. One value of errno is set at the start and has to survive
// a success as well as each failure that follows.
TEST(LibraryRecords, LeavesErrnoAsTheCallerHadIt) {
  errno = 12345;
  EXPECT_EQ(kavelin_record_mute("Speaker", 0), 0);
  EXPECT_EQ(errno, 12345);
  testing_support::writeFile(suitePath(), std::string("not a property list"));
  EXPECT_EQ(kavelin_record_mute("Speaker", 0), EBADMSG);
  EXPECT_EQ(errno, 12345);
  EXPECT_EQ(kavelin_hand_over(0), EINVAL);
  EXPECT_EQ(errno, 12345);
  // Filled in by hand, with no hand-over behind it, to make the quit call fail.
  struct kavelin_guard none = {0, -1};
  EXPECT_EQ(kavelin_guard_quit(&none), EBADF);
  EXPECT_EQ(errno, 12345);
}

TEST(LibraryRecords, ASuiteThatCannotBeReadIsNeverReplaced) {
  const std::string path = suitePath();
  const struct {
    const char* name;
    // A plain function pointer, so the cases capture nothing and get the path as an argument.
    void (*makeSuite)(const std::string& path);
  } cases[] = {
      {"not a property list", [](const std::string& p) { testing_support::writeFile(p, std::string("{\"a\": 1}")); }},
      {"a list that is not a dictionary",
       [](const std::string& p) {
         platform::PropertyList list;
         list.top = platform::addStringArray(list, {"a"});
         testing_support::writeFile(p, platform::writeBinaryPropertyList(list));
       }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const std::string& p) { std::filesystem::create_directories(p + "/inside"); }},
      {"details that are not the stored form",
       [](const std::string&) { testing_support::recordMutes(R"([{"uid":"Speaker"}])", {"Speaker"}); }},
      {"details that are not data",
       [](const std::string&) {
         testing_support::sim({"defaults", "write", "KavelinMutedOutputDetails", "-string", "[]"});
       }},
      {"a speaker list that is not strings",
       [](const std::string&) {
         testing_support::sim({"defaults", "write", "KavelinMutedSpeakers", "-array", "Speaker"});
         // Replaces the array just written, so the key ends up holding an integer.
         testing_support::sim({"defaults", "write", "KavelinMutedSpeakers", "-int", "7"});
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The previous case may have left a file, a FIFO or a folder with something in it; remove_all
    // clears each of them.
    std::filesystem::remove_all(path);
    test.makeSuite(path);
    struct stat status {};
    // An ASSERT inside a case leaves only its lambda, so this also stops the test when the suite
    // was not made.
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Reading a FIFO that has no writer would block, and a folder has no bytes to read; those two
    // are checked by inode alone.
    const bool regular = S_ISREG(status.st_mode);
    const std::vector<std::uint8_t> before = regular ? testing_support::readFile(path) : std::vector<std::uint8_t>{};
    EXPECT_EQ(kavelin_record_mute("Speaker", 0), EBADMSG);
    EXPECT_EQ(kavelin_record_volume("Speaker", 1, 0.5f), EBADMSG);
    EXPECT_EQ(kavelin_forget_device("Speaker"), EBADMSG);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, status.st_ino);
    if (regular) {
      EXPECT_EQ(testing_support::readFile(path), before);
    }
  }
}

// The same string value makes a mute call fail with EBADMSG in the test above; recording the cut
// does not depend on the mute keys and must still succeed.
TEST(LibraryRecords, TheCutIsRecordedBesideMuteKeysTheGuardCannotRead) {
  testing_support::sim({"defaults", "write", "KavelinMutedOutputDetails", "-string", "[]"});
  EXPECT_EQ(kavelin_record_bluetooth_cut(1), 0);
  EXPECT_TRUE(guardView().cut);
}

TEST(LibraryRecords, ASuitePastTheBoundIsNotWrittenAndLosesNothing) {
  ASSERT_EQ(kavelin_record_mute("Speaker", 0), 0);
  // Leaves 512 KiB below the bound: too little for the large UID, enough for the small one at the
  // end.
  testing_support::padSuiteTo(platform::kMaxFileSize - 512 * 1024);
  const std::vector<std::uint8_t> before = testing_support::readFile(suitePath());
  // Stored twice (the list and the details), 1 MiB of UID passes the bound.
  const std::string large(1 << 20, 'u');
  EXPECT_EQ(kavelin_record_mute(large.c_str(), 0), EFBIG);
  EXPECT_EQ(testing_support::readFile(suitePath()), before);
  EXPECT_EQ(guardView().records, (MuteRecords{{"Speaker", {0}, {}, std::nullopt}}));
  // A refused write leaves the suite usable, and a record that fits is still taken.
  EXPECT_EQ(kavelin_record_mute("Small", 0), 0);
}

TEST(LibraryRecords, FindsTheSuiteAsTheGuardDoesWithoutTheVariables) {
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(kavelin_record_mute("Speaker", 0), 0);
  EXPECT_TRUE(testing_support::fileExists(testing_support::homeFolder() + "/.config/com.ostrane.Kavelin.Mac.plist"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: the default too
  ::unsetenv("XDG_RUNTIME_DIR");                       // the lock beside the suite
  ASSERT_EQ(kavelin_record_mute("Speaker", 1), 0);
  // Elements 0 and 1 in one record show that both calls, and the guard, arrived at the same file
  // under the two settings.
  EXPECT_EQ(guardView().records, (MuteRecords{{"Speaker", {0, 1}, {}, std::nullopt}}));
}

// A path that leads through a regular file fails with ENOTDIR, which the calls pass on as it is;
// the file in the way must keep its contents.
TEST(LibraryRecords, AFileWhereTheConfigFolderShouldBeGivesItsError) {
  testing_support::writeFile(testing_support::testRoot() + "/plain", std::string("x"));
  ::setenv("XDG_CONFIG_HOME", (testing_support::testRoot() + "/plain/config").c_str(), 1);
  EXPECT_EQ(kavelin_record_mute("Speaker", 0), ENOTDIR);
  EXPECT_EQ(kavelin_record_bluetooth_cut(1), ENOTDIR);
  EXPECT_EQ(testing_support::readText(testing_support::testRoot() + "/plain"), "x");
}

// Many writers at once, each rereading under the lock: no record is lost.
TEST(LibraryRecords, ManyProcessesAndThreadsRecordingAtOnceLoseNothing) {
  // 6 processes of 3 threads give 18 devices; with 8 elements each, muted and given a volume, that
  // makes 288 calls on one suite.
  constexpr int kProcesses = 6;
  constexpr int kThreads = 3;
  constexpr std::uint32_t kRecords = 8;
  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes no test assertions: it counts failed calls and reports through its exit
    // status, which the parent checks.
    if (child == 0) {
      std::vector<std::thread> threads;
      int failures = 0;
      for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&failures, process, thread] {
          // No two threads share a UID, so an update lost between writers shows as a missing
          // record or a short one.
          const std::string uid = "Device-" + std::to_string(process) + "-" + std::to_string(thread);
          for (std::uint32_t element = 0; element < kRecords; ++element) {
            if (kavelin_record_mute(uid.c_str(), element) != 0) ++failures;
            if (kavelin_record_volume(uid.c_str(), element, 0.5f) != 0) ++failures;
          }
        });
      }
      // All threads must have ended before the count is read and the process exits.
      for (std::thread& thread : threads) thread.join();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  // Every child has to be waited for before the suite is read, or the counts could be taken
  // midway.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  GuardView view = guardView();
  ASSERT_EQ(view.records.size(), static_cast<std::size_t>(kProcesses * kThreads));
  // The order in which the writers got their turn is not fixed, so the records are checked by
  // their sizes and not against an expected list.
  for (const Record& record : view.records) {
    EXPECT_EQ(record.mutedElements.size(), kRecords) << record.uid;
    EXPECT_EQ(record.volumes.size(), kRecords) << record.uid;
  }
  EXPECT_EQ(view.speakers, uidsOf(view.records));
}

}  // namespace
