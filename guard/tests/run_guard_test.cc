// The run's fixed order of steps and its skips, against the fakes of every service.
#include "guard/run_guard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fake_platform.h"
#include "testing/temp_home.h"
#include "shared/shared_preferences.h"

namespace kavelin {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kMuteMessage = "KavelinGuard: Kavelin が終わったので、消音を戻します";
constexpr const char* kBluetoothMessage = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";
constexpr std::int32_t kParent = 812;

// The text goes in without a terminating zero, so it compares equal to the exact bytes that the
// guard stores.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The fixture is itself the fake platform, so a test sets up and checks the fakes by their bare
// member names, and gets new ones each time.
class RunGuard : public ::testing::Test, protected fakes::FakePlatform {
 protected:
  RunGuard() {
    processes.ppid = kParent;
    audio.addDevice(41, "BuiltInSpeakerDevice").element(0).mute = 1;
    bluetooth.always(0);  // present and off
    // The preference calls and the handover-file reads in one journal, in the order made.
    files.beforeCall = [this](const fakes::FakeFiles::Record& record) {
      // The hook runs before the file call is made, and these three kinds of call go into the
      // journal. That makes their place among the preference calls testable.
      if (record.call == fakes::FakeFiles::Call::readFile) preferences.suite.calls.push_back("readMarks");
      if (record.call == fakes::FakeFiles::Call::rename) preferences.suite.calls.push_back("renameMarks");
      if (record.call == fakes::FakeFiles::Call::unlink) preferences.suite.calls.push_back("unlinkMarks");
    };
  }

  // The details and the list of uids are two keys for the same device, so a test that stores one
  // has to store the other to match.
  void storeMutedSpeaker() {
    preferences.suite.values[std::string(kMutedOutputDetailsKey)] =
        bytes(R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}])");
    preferences.suite.values[std::string(kMutedSpeakersKey)] = std::vector<std::string>{"BuiltInSpeakerDevice"};
  }
  void setBluetoothCut() { preferences.suite.values[std::string(kBluetoothCutKey)] = true; }
  void quitInOrder() {
    // Both bytes arrive in one read with the 'q' second, so looking at the first byte alone would
    // miss the orderly quit.
    processes.readSizes = {2};
    processes.input = {'x', 'q'};
  }
  std::string marksPath() const { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover"; }
  void writeMarks(const std::string& text) { testing_support::writeFile(marksPath(), text); }

  // The default pid equals the `ppid` set in the constructor, so the guard accepts its parent. A
  // test changes one of the two to break the match.
  int run(std::vector<std::string> arguments = {"KavelinGuard", "--parent", std::to_string(kParent)}) {
    return runGuard(arguments, platform());
  }

  const Lines& journal() const { return preferences.suite.calls; }
  long count(const std::string& call) const { return std::count(journal().begin(), journal().end(), call); }
  // This throws when the key has gone or holds another type, so it also checks that the flag is
  // still stored as a boolean.
  bool cutFlag() { return std::get<bool>(preferences.suite.values.at(std::string(kBluetoothCutKey))); }
};

TEST_F(RunGuard, UndoesEverythingInTheTypicalEvent) {
  storeMutedSpeaker();
  setBluetoothCut();

  EXPECT_EQ(run(), 0);

  // The whole journal is compared, so an extra call fails as surely as a missing one. With no mark
  // file there is a "readMarks" but no rename or unlink, and the cleared flag is written before
  // the last synchronisation.
  EXPECT_EQ(journal(), (Lines{
                           "synchronize:com.ostrane.Kavelin.Mac",
                           "initWithSuiteName:com.ostrane.Kavelin.Mac",
                           "readMarks",
                           "dataForKey:KavelinMutedOutputDetails",
                           "stringArrayForKey:KavelinMutedSpeakers",
                           "dataForKey:KavelinMutedOutputDetails",  // loaded again for the restore
                           "stringArrayForKey:KavelinMutedSpeakers",
                           "removeObjectForKey:KavelinMutedSpeakers",
                           "removeObjectForKey:KavelinMutedOutputDetails",
                           "boolForKey:KavelinBluetoothCut",
                           "setBool:KavelinBluetoothCut",
                           "synchronize:com.ostrane.Kavelin.Mac",
                       }));
  EXPECT_EQ(log.lines, (Lines{kMuteMessage, kBluetoothMessage}));
  EXPECT_EQ(audio.device(41).element(0).mute, 0u);
  EXPECT_FALSE(cutFlag());
  ASSERT_EQ(bluetooth.switchCalls.size(), 1u);
  EXPECT_EQ(bluetooth.switchCalls.front().argument, 1);
}

TEST_F(RunGuard, LeavesEverythingAfterAnOrderlyQuitButConsumesTheMark) {
  storeMutedSpeaker();
  setBluetoothCut();
  quitInOrder();
  // The 501 stands for another parent's mark and has to outlive this run; the 812 is this run's
  // own.
  writeMarks("501\n812\n");

  EXPECT_EQ(run(), 0);

  EXPECT_EQ(count("dataForKey:KavelinMutedOutputDetails"), 1);  // loaded once, to see whether any exist
  EXPECT_EQ(count("boolForKey:KavelinBluetoothCut"), 1);
  // One at the start and one at the end: the closing synchronisation happens even when nothing was
  // restored.
  EXPECT_EQ(count("synchronize:com.ostrane.Kavelin.Mac"), 2);
  EXPECT_EQ(count("removeObjectForKey:KavelinMutedSpeakers") + count("setObject:KavelinMutedSpeakers") +
                count("setBool:KavelinBluetoothCut"),
            0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(audio.calls.empty());
  EXPECT_TRUE(bluetooth.switchCalls.empty());
  EXPECT_TRUE(cutFlag());
  EXPECT_EQ(testing_support::readText(marksPath()), "501\n");
}

TEST_F(RunGuard, RestoresNothingForAParentHandedOverAndRemovesEveryMarkOfIt) {
  storeMutedSpeaker();
  setBluetoothCut();
  writeMarks("501\n812\n9\n812\n");

  EXPECT_EQ(run(), 0);

  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(audio.calls.empty());
  EXPECT_TRUE(bluetooth.switchCalls.empty());
  EXPECT_TRUE(cutFlag());
  EXPECT_EQ(count("dataForKey:KavelinMutedOutputDetails"), 1);
  EXPECT_EQ(testing_support::readText(marksPath()), "501\n9\n");
  // The mark is consumed before any Bluetooth switching, and the cut flag was still read.
  auto rename = std::find(journal().begin(), journal().end(), "renameMarks");
  auto cut = std::find(journal().begin(), journal().end(), "boolForKey:KavelinBluetoothCut");
  // Both are positions in the same journal. If the flag had not been read, `cut` would be the end
  // position and the comparison would fail.
  EXPECT_LT(cut, rename);
  EXPECT_EQ(journal().back(), "synchronize:com.ostrane.Kavelin.Mac");
}

TEST_F(RunGuard, DeletesTheMarkFileWhenTheParentWasItsOnlyEntry) {
  writeMarks("812\n");
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(testing_support::fileExists(marksPath()));
  // With no marks left the file is removed, not replaced by an empty one.
  EXPECT_EQ(count("unlinkMarks"), 1);
}

TEST_F(RunGuard, KeepsMarksThatAnotherInstanceAddedDuringTheRun) {
  writeMarks("812\n501\n");
  int reads = 0;
  // The fixture's hook is copied first because the assignment below replaces it, and the journal
  // still needs it.
  auto journalCalls = files.beforeCall;
  files.beforeCall = [&](const fakes::FakeFiles::Record& record) {
    // The count rises for `readFile` calls alone. The run reads the marks once to decide and once
    // more to remove its own, and the 777 appears just before that second read.
    if (record.call == fakes::FakeFiles::Call::readFile && ++reads == 2) writeMarks("812\n501\n777\n");
    journalCalls(record);
  };
  EXPECT_EQ(run(), 0);
  // Writing back what the first read returned would give "501\n" and lose the 777.
  EXPECT_EQ(testing_support::readText(marksPath()), "501\n777\n");
}

TEST_F(RunGuard, SkipsTheOutputsWhenNoRecordIsStored) {
  setBluetoothCut();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(log.lines, Lines{kBluetoothMessage});
  EXPECT_TRUE(audio.calls.empty());
  EXPECT_EQ(count("dataForKey:KavelinMutedOutputDetails"), 1);
  EXPECT_EQ(count("removeObjectForKey:KavelinMutedSpeakers") + count("setObject:KavelinMutedSpeakers"), 0);
  EXPECT_FALSE(cutFlag());
}

TEST_F(RunGuard, StoresWhatTheAudioSystemRefused) {
  storeMutedSpeaker();
  // The write of the mute now answers -50, the number that ends the second log line.
  audio.device(41).element(0).muteWrite.then = -50;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(log.lines, (Lines{kMuteMessage, "Kavelin: 出力先の消音を切り替えられませんでした: -50"}));
  // Both keys come back with their old content, so a later run can try the same device again.
  EXPECT_EQ(std::get<std::vector<std::string>>(preferences.suite.values.at(std::string(kMutedSpeakersKey))),
            Lines{"BuiltInSpeakerDevice"});
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(preferences.suite.values.at(std::string(kMutedOutputDetailsKey))),
            bytes(R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}])"));
}

TEST(RunGuardCutFlag, IsReadAsTheStoreReadsABoolean) {
  // The rows cover booleans, integers, strings and an array. "  +07" counts as true despite its
  // blanks, sign and leading zero, while an array is false even with "true" inside.
  const struct {
    fakes::FakeSuite::Value stored;
    bool switched;
  } cases[] = {
      {true, true}, {false, false}, {std::int64_t{1}, true}, {std::int64_t{0}, false},
      {std::string("YES"), true}, {std::string("  +07"), true}, {std::string("no"), false},
      {std::vector<std::string>{"true"}, false},
  };
  for (const auto& test : cases) {
    // A new platform for each row keeps the switch calls of one row out of the count of the next.
    fakes::FakePlatform fakes;
    fakes.processes.ppid = kParent;
    fakes.preferences.suite.values[std::string(kBluetoothCutKey)] = test.stored;
    fakes.bluetooth.always(0);
    EXPECT_EQ(runGuard({"KavelinGuard", "--parent", std::to_string(kParent)}, fakes.platform()), 0);
    EXPECT_EQ(fakes.bluetooth.switchCalls.size(), test.switched ? 1u : 0u) << test.stored.index();
  }
}

TEST_F(RunGuard, EndsAfterTheFirstSynchronisationWhenTheSuiteCannotBeOpened) {
  storeMutedSpeaker();
  setBluetoothCut();
  writeMarks("812\n");
  preferences.refuseSuite = true;
  EXPECT_EQ(run(), 0);
  // Without the suite the run cannot know what to restore, so it stops before it reads the marks,
  // and the 812 stays in the file.
  EXPECT_EQ(journal(), (Lines{"synchronize:com.ostrane.Kavelin.Mac", "initWithSuiteName:com.ostrane.Kavelin.Mac"}));
  EXPECT_TRUE(bluetooth.calls.empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(testing_support::readText(marksPath()), "812\n");
}

TEST_F(RunGuard, LeavesTheGroupBeforeRejectingAMissingParent) {
  // The pid has to be an argument of its own after "--parent"; the joined form counts as missing
  // and gives status 64.
  EXPECT_EQ(run({"KavelinGuard", "--parent=812"}), 64);
  EXPECT_EQ(processes.calls, Lines{"setsid"});
  EXPECT_EQ(log.lines, Lines{"KavelinGuard: 親の pid がありません"});
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(files.calls.empty());
}

TEST_F(RunGuard, TouchesNothingWhenAnotherProcessStartedIt) {
  processes.ppid = 900;
  storeMutedSpeaker();
  EXPECT_EQ(run(), 0);
  // The parent 900 is not the 812 given, so the run ends right after asking for it, with no wait
  // and no preference call.
  EXPECT_EQ(processes.calls, (Lines{"setsid", "getppid"}));
  EXPECT_EQ(log.lines, Lines{"KavelinGuard: Kavelin から動かされていないので、何もせずに終わります"});
  EXPECT_TRUE(journal().empty());
}

TEST_F(RunGuard, GoesOnWithoutWaitingWhenTheParentIsAlreadyGone) {
  // A process whose parent has died is handed to another one, typically pid 1. So 1 means that the
  // parent has gone, unlike the 900 above, and the restore goes ahead.
  processes.ppid = 1;
  storeMutedSpeaker();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(std::count(processes.calls.begin(), processes.calls.end(), "kevent-wait"), 0);
  EXPECT_EQ(log.lines, Lines{kMuteMessage});
  EXPECT_EQ(audio.device(41).element(0).mute, 0u);
}

}  // namespace
}  // namespace kavelin
