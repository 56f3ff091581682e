// Every failure the run must survive, injected once through the fakes: the run goes on to
// its next step and ends with the right status and the right log lines. One row per failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "guard/run_guard.h"
#include "testing/fake_platform.h"
#include "testing/temp_home.h"
#include "shared/shared_preferences.h"

namespace kavelin {
namespace {

using Lines = std::vector<std::string>;
using Call = fakes::FakeFiles::Call;

// The same pid stands as text in the arguments and in the mark file, so the three have to change
// together.
constexpr std::int32_t kParent = 812;
constexpr const char* kSpeaker = "BuiltInSpeakerDevice";
// The entry the fake suite's journal gets for each synchronizing; its place in the journal shows
// when the run did so.
constexpr const char* kSynchronize = "synchronize:com.ostrane.Kavelin.Mac";

// The log lines, as the run writes them.
const std::string kNoParent = "KavelinGuard: 親の pid がありません";
const std::string kNotOurParent = "KavelinGuard: Kavelin から動かされていないので、何もせずに終わります";
// Texts that end in a colon and a space are completed by each case with the error number or
// message.
const std::string kGroup = "KavelinGuard: 親のプロセスグループから外れられませんでした: ";
const std::string kMuting = "KavelinGuard: Kavelin が終わったので、消音を戻します";
const std::string kUnmuteRefused = "Kavelin: 出力先の消音を切り替えられませんでした: ";
const std::string kVolumeRefused = "Kavelin: 出力先の音量を変えられませんでした: ";
const std::string kMarksFolder = "Kavelin: 引き継ぎの印のフォルダを作れませんでした: ";
const std::string kMarksWrite = "Kavelin: 引き継ぎの印を書けませんでした: ";
const std::string kBluetoothOn = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";
const std::string kNoSwitch = "KavelinGuard: Bluetooth を切り替える関数が見つかりません";
const std::string kNotOn = "KavelinGuard: Bluetooth がオンになりませんでした";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The typical event, ready to be broken in one place: element 0 of the built-in speakers
// muted and recorded, a volume of element 1 lowered and recorded, Bluetooth cut and off,
// no handover mark.
struct World : fakes::FakePlatform {
  World() {
    // The real parent equals the --parent argument, so the run gets past its check of who started
    // it.
    processes.ppid = kParent;
    fakes::FakeAudioObjects::Device& speakers = audio.addDevice(41, kSpeaker);
    speakers.element(0).mute = 1;
    speakers.element(1).volume = 0.0f;
    // Off from the start, so the run has no pending power-off to wait for.
    bluetooth.always(0);
    suite()[std::string(kMutedOutputDetailsKey)] = bytes(
        R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[{"element":1,"original":0.5}]}])");
    // The device is named in both records. The details say what to undo, and this plain list is
    // what is left when they cannot be read.
    suite()[std::string(kMutedSpeakersKey)] = Lines{kSpeaker};
    suite()[std::string(kBluetoothCutKey)] = true;
  }

  // Look-ups with count take the key constants as they are, while at and operator[] need them made
  // into a std::string.
  std::map<std::string, fakes::FakeSuite::Value, std::less<>>& suite() { return preferences.suite.values; }
  std::string marksPath() const { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover"; }
  // Has to equal the name the run gives its temporary file. Otherwise temporaryLeft would look in
  // the wrong place and report false for a file left behind.
  std::string temporaryPath() const { return marksPath() + ".50.tmp"; }
  // The parent handed over, with another instance's mark before it.
  void handOver() { testing_support::writeFile(marksPath(), "501\n812\n"); }

  int run() {
    return runGuard(arguments, platform());
  }

  // What the run left behind.
  bool muted() { return audio.device(41).element(0).mute != 0u; }
  // Needs a volume to be there, so a case that removes the property must not call this. muted()
  // differs: a missing mute property compares unequal to 0 and counts as muted.
  float volume() { return *audio.device(41).element(1).volume; }
  // Throws when the key is gone or holds another type. Expecting false therefore also checks that
  // the flag is stored as false, not erased.
  bool cutFlag() { return std::get<bool>(suite().at(std::string(kBluetoothCutKey))); }
  // Looks at the speaker list alone; the details have their own check in storedDetails.
  bool recordsStored() { return suite().count(kMutedSpeakersKey) != 0; }
  // Counts the write calls in the journal, so a zero means that no write was even tried.
  long audioWrites() const {
    return std::count_if(audio.calls.begin(), audio.calls.end(), [](const fakes::FakeAudioObjects::Call& call) {
      return call.kind == fakes::FakeAudioObjects::Call::Kind::setData;
    });
  }
  long processCalls(const std::string& name) const {
    return std::count(processes.calls.begin(), processes.calls.end(), name);
  }
  bool synchronizedAtEnd() const {
    // Two synchronizings are expected, the second as the last entry: whatever the run stored has
    // to come before it.
    const Lines& journal = preferences.suite.calls;
    return std::count(journal.begin(), journal.end(), kSynchronize) == 2 && journal.back() == kSynchronize;
  }
  std::string marks() const { return testing_support::readText(marksPath()); }
  bool temporaryLeft() const { return testing_support::fileExists(temporaryPath()); }
  std::string storedDetails() {
    // Throws when no details are stored, so it suits just the cases that expect a record to be
    // kept.
    const std::vector<std::uint8_t>& data = std::get<std::vector<std::uint8_t>>(suite().at(std::string(kMutedOutputDetailsKey)));
    return {data.begin(), data.end()};
  }

  // A case may replace these before the run starts.
  std::vector<std::string> arguments{"KavelinGuard", "--parent", "812"};
};

// Everything of the typical event was undone.
void allRestored(World& world) {
  EXPECT_FALSE(world.muted());
  // An exact comparison works because 0.5 has an exact binary form and comes unchanged from the
  // record.
  EXPECT_EQ(world.volume(), 0.5f);
  EXPECT_FALSE(world.recordsStored());
  EXPECT_FALSE(world.cutFlag());
  EXPECT_TRUE(world.synchronizedAtEnd());
}

// The outputs were undone; Bluetooth was not switched and its flag stays.
void outputsOnly(World& world) {
  EXPECT_FALSE(world.muted());
  EXPECT_FALSE(world.recordsStored());
  // The flag stays set because Bluetooth was not confirmed as on again.
  EXPECT_TRUE(world.cutFlag());
  EXPECT_TRUE(world.synchronizedAtEnd());
}

// Nothing restored because of the handover; the mark file is left as it was.
void handoverKeptOld(World& world) {
  EXPECT_TRUE(world.muted());
  // The new marks go to a temporary file first, so a failure up to the rename leaves the old text
  // whole.
  EXPECT_EQ(world.marks(), "501\n812\n");
  // A temporary file that was already made must be removed again on the way out.
  EXPECT_FALSE(world.temporaryLeft());
  // A handover stops the Bluetooth step as well as the outputs, even when the mark itself could
  // not be taken out.
  EXPECT_TRUE(world.cutFlag());
  EXPECT_TRUE(world.synchronizedAtEnd());
}

// Nothing restored because of the handover; the parent's mark is gone.
void handoverConsumed(World& world) {
  EXPECT_TRUE(world.muted());
  // The other instance's 501 must survive: the run takes out its own parent's mark and no other.
  EXPECT_EQ(world.marks(), "501\n");
  EXPECT_FALSE(world.temporaryLeft());
  EXPECT_TRUE(world.cutFlag());
  EXPECT_TRUE(world.synchronizedAtEnd());
}

// The audio system could not be used: the records are stored again as they were.
void recordsKept(World& world) {
  EXPECT_TRUE(world.muted());
  // Without a usable device there is nothing to write to, so the mute seen above is simply
  // untouched.
  EXPECT_EQ(world.audioWrites(), 0);
  // The text must match the starting record exactly, so a record that is put back loses neither
  // element nor volume.
  EXPECT_EQ(world.storedDetails(),
            R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[{"element":1,"original":0.5}]}])");
  // Bluetooth is handled apart from the outputs and is restored although the audio failed.
  EXPECT_FALSE(world.cutFlag());
  EXPECT_TRUE(world.synchronizedAtEnd());
}

// One failure: `inject` breaks a fresh World before the run, `status` and `log` are compared in
// full, and `check` then looks at what is left.
struct Case {
  const char* name;
  std::function<void(World&)> inject;
  int status;
  Lines log;
  std::function<void(World&)> check;
};

// Shown in the test's name in place of the bytes of the case.
void PrintTo(const Case& fault, std::ostream* out) { *out << fault.name; }

// The log of a run that restores both: the outputs come first, then Bluetooth.
const Lines kTypical{kMuting, kBluetoothOn};

// Built during static initialization from the strings and lists above, which are ready because
// they come earlier in the same file. Moving one of them below this table would copy it before it
// is constructed.
const Case kCases[] = {
    // The run's early ends.
    {"ParentOptionMissing", [](World& w) { w.arguments = {"KavelinGuard", "--parent=812"}; }, 64, {kNoParent},
     [](World& w) {
       // An empty journal means the run ended before its first synchronizing.
       EXPECT_TRUE(w.preferences.suite.calls.empty());
       EXPECT_TRUE(w.muted());
     }},
    {"StartedByAnotherProcess", [](World& w) { w.processes.ppid = 900; }, 0, {kNotOurParent},
     [](World& w) {
       EXPECT_TRUE(w.preferences.suite.calls.empty());
       // A wrong parent must be noticed before the watch is set up.
       EXPECT_EQ(w.processCalls("kqueue"), 0);
     }},
    {"SuiteRefused", [](World& w) { w.preferences.refuseSuite = true; w.handOver(); }, 0, {},
     [](World& w) {
       // The first synchronizing comes before the suite is opened. With no suite there is nothing
       // to store, so the second one is missing.
       EXPECT_EQ(w.preferences.suite.calls, (Lines{kSynchronize, "initWithSuiteName:com.ostrane.Kavelin.Mac"}));
       EXPECT_TRUE(w.files.calls.empty());
       EXPECT_TRUE(w.bluetooth.calls.empty());
       // The handover mark stays too, as the run ends before it touches files.
       EXPECT_EQ(w.marks(), "501\n812\n");
     }},

    // Leaving the group, watching the parent, reading its message.
    {"SetsidAndSetpgidFail",
     [](World& w) {
       w.processes.setsidResult = {-1, EPERM};
       // EPERM is 1, the number at the end of the group line. The run goes on inside the parent's
       // group.
       w.processes.setpgidResult = {-1, EPERM};
     },
     0, {kGroup + "1", kMuting, kBluetoothOn}, allRestored},
    {"SetsidFailsAsGroupLeader",
     [](World& w) {
       w.processes.setsidResult = {-1, EPERM};
       // A group leader cannot start a session, but it is already apart from its parent's group,
       // so this is no failure to log.
       w.processes.pgrp = w.processes.pid;
     },
     0, kTypical,
     [](World& w) {
       EXPECT_EQ(w.processCalls("setpgid"), 0);
       allRestored(w);
     }},
    {"KqueueFails",
     [](World& w) {
       w.processes.kqueueResult = {-1, EMFILE};
       w.processes.parentIds = {kParent, kParent, kParent, 1};  // the check of step 3, then two rounds alive
     },
     0, kTypical,
     [](World& w) {
       // Of the four answers the first goes to the parent check, two find the parent alive and
       // cost a second each, and the last ends the polling.
       EXPECT_EQ(w.processes.sleeps, (std::vector<unsigned>{1, 1}));
       EXPECT_EQ(w.processCalls("kevent-register"), 0);
       allRestored(w);
     }},
    {"RegistrationFails", [](World& w) { w.processes.registerResult = {-1, ESRCH}; }, 0, kTypical,
     [](World& w) {
       EXPECT_EQ(w.processCalls("kevent-wait"), 0);
       // The queue was opened before the registration failed, so it still has to be closed.
       EXPECT_EQ(w.processes.closed, (std::vector<int>{7}));
       allRestored(w);
     }},
    {"ParentChangedBeforeTheWait", [](World& w) { w.processes.parentIds = {kParent, 1}; }, 0, kTypical,
     [](World& w) {
       // The first answer passes the parent check. The second, asked after the registration, shows
       // the change and makes the wait needless.
       EXPECT_EQ(w.processCalls("kevent-wait"), 0);
       allRestored(w);
     }},
    {"WaitInterrupted", [](World& w) { w.processes.waitResults = {{-1, EINTR}, {-1, EINTR}}; }, 0, kTypical,
     [](World& w) {
       // Two interruptions and then the event: 2 + 1 waits.
       EXPECT_EQ(w.processCalls("kevent-wait"), 3);
       allRestored(w);
     }},
    {"WaitFailsOtherwise", [](World& w) { w.processes.waitResults = {{-1, EBADF}, {-1, EINTR}}; }, 0, kTypical,
     [](World& w) {
       // The EINTR queued behind EBADF stays unused, because an error other than an interruption
       // ends the wait.
       EXPECT_EQ(w.processCalls("kevent-wait"), 1);
       EXPECT_EQ(w.processes.closed, (std::vector<int>{7}));
       allRestored(w);
     }},
    {"GetFlagsFails",
     [](World& w) {
       w.processes.getflResult = {-1, EBADF};
       w.processes.readSizes = {1};
       w.processes.input = {'q'};
     },
     0, {},
     [](World& w) {
       EXPECT_TRUE(w.processes.setflArguments.empty());
       // One read brings the byte, the next finds nothing more.
       EXPECT_EQ(w.processCalls("read"), 2);
       EXPECT_TRUE(w.muted());  // the quit byte was still read
       EXPECT_TRUE(w.cutFlag());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"ReadFailsAfterTheQuitByte",
     [](World& w) {
       // The failing second read ends the reading, so the third size is not used. What was read
       // before the failure still counts.
       w.processes.readSizes = {1, -1, 1};
       w.processes.input = {'q', 'x'};
     },
     0, {},
     [](World& w) {
       EXPECT_EQ(w.processCalls("read"), 2);
       // The quit byte keeps the run from restoring, which is why the expected log is empty.
       EXPECT_TRUE(w.muted());
       EXPECT_TRUE(w.cutFlag());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},

    // The preferences suite.
    {"SynchronizingFails", [](World& w) { w.preferences.refuseSynchronize = true; }, 0, kTypical, allRestored},
    {"KeysOfAnotherType",
     [](World& w) {
       // Each key gets a value of the wrong type: text for the data, data for the list, a list for
       // the flag. Such a value must count as absent and not be converted.
       w.suite()[std::string(kMutedOutputDetailsKey)] = std::string("[]");
       w.suite()[std::string(kMutedSpeakersKey)] = bytes(kSpeaker);
       w.suite()[std::string(kBluetoothCutKey)] = Lines{"YES"};
     },
     0, {},
     [](World& w) {
       EXPECT_TRUE(w.muted());
       // "YES" inside a list is not a true flag, so Bluetooth is left alone.
       EXPECT_TRUE(w.bluetooth.switchCalls.empty());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},

    // The mute records.
    {"DetailsUnreadable",
     [](World& w) { w.suite()[std::string(kMutedOutputDetailsKey)] = bytes(R"([{"uid":7}])"); }, 0, kTypical,
     [](World& w) {
       EXPECT_FALSE(w.muted());         // the speaker list still names the device
       EXPECT_EQ(w.volume(), 0.0f);     // the detailed volume is gone with the details
       EXPECT_FALSE(w.recordsStored());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"DetailsCannotBeWritten",
     [](World& w) {
       w.suite().erase(std::string(kMutedOutputDetailsKey));
       // The byte 0xff cannot occur in UTF-8, so this name cannot be written into the details as
       // JSON.
       w.suite()[std::string(kMutedSpeakersKey)] = Lines{"Broken\xff"};
     },
     0, {kMuting, kBluetoothOn},
     [](World& w) {
       // When the new record cannot be made, the old list must stay, or the muted device would be
       // forgotten.
       EXPECT_EQ(std::get<Lines>(w.suite().at(std::string(kMutedSpeakersKey))), Lines{"Broken\xff"});
       EXPECT_EQ(w.suite().count(kMutedOutputDetailsKey), 0u);
       EXPECT_FALSE(w.cutFlag());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},

    // The audio devices.
    {"DeviceListSizeFails", [](World& w) { w.audio.listSizeStatus = -1; }, 0, kTypical, recordsKept},
    {"DeviceListDataFails", [](World& w) { w.audio.listDataStatus = -1; }, 0, kTypical, recordsKept},
    {"DeviceDead", [](World& w) { w.audio.device(41).alive = 0; }, 0, kTypical, recordsKept},
    {"AliveReadFails", [](World& w) { w.audio.device(41).aliveRead.then = -1; }, 0, kTypical, allRestored},
    {"UidReadFails", [](World& w) { w.audio.device(41).uidRead.then = -1; }, 0, kTypical, recordsKept},
    {"UidGivesNoString", [](World& w) { w.audio.device(41).uidNull = true; }, 0, kTypical, recordsKept},
    {"MutePropertyMissing", [](World& w) { w.audio.device(41).element(0).mute.reset(); }, 0, kTypical,
     [](World& w) {
       // muted() is not asked here, since it gives true for a missing property.
       EXPECT_EQ(w.volume(), 0.5f);  // the rest of the record is still done
       EXPECT_FALSE(w.recordsStored());
       EXPECT_FALSE(w.cutFlag());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"MuteReadFails", [](World& w) { w.audio.device(41).element(0).muteRead.then = -1; }, 0, kTypical,
     [](World& w) {
       EXPECT_TRUE(w.muted());  // dropped without a write
       EXPECT_FALSE(w.recordsStored());
       // One element that cannot be read does not stop the next one from being restored.
       EXPECT_EQ(w.volume(), 0.5f);
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"VolumePropertyMissing", [](World& w) { w.audio.device(41).element(1).volume.reset(); }, 0, kTypical,
     [](World& w) {
       EXPECT_FALSE(w.muted());
       // volume() would read an empty optional here, so the volume goes unchecked.
       EXPECT_FALSE(w.recordsStored());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"VolumeReadFails", [](World& w) { w.audio.device(41).element(1).volumeRead.then = -1; }, 0, kTypical,
     [](World& w) {
       EXPECT_FALSE(w.muted());
       // A volume that cannot be read is not written either, and its record is dropped like that
       // of the mute.
       EXPECT_EQ(w.volume(), 0.0f);
       EXPECT_FALSE(w.recordsStored());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"UnmuteRefused", [](World& w) { w.audio.device(41).element(0).muteWrite.then = -50; }, 0,
     {kMuting, kUnmuteRefused + "-50", kBluetoothOn},
     [](World& w) {
       EXPECT_TRUE(w.muted());
       EXPECT_EQ(w.volume(), 0.5f);
       // Just the part that was refused is stored again: element 0 stays, and the restored volume
       // is gone from the record.
       EXPECT_EQ(w.storedDetails(), R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}])");
       EXPECT_FALSE(w.cutFlag());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"VolumeWriteRefused", [](World& w) { w.audio.device(41).element(1).volumeWrite.then = 560947818; }, 0,
     {kMuting, kVolumeRefused + "560947818", kBluetoothOn},
     [](World& w) {
       EXPECT_FALSE(w.muted());
       // The reverse of the case above: the unmuting worked, so the volume alone is kept for
       // another try.
       EXPECT_EQ(w.storedDetails(),
                 R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[],"volumes":[{"element":1,"original":0.5}]}])");
       EXPECT_FALSE(w.cutFlag());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},

    // The handover marks.
    {"NoApplicationSupport",
     [](World& w) {
       w.handOver();
       // With no folder to look in, the mark cannot be found and the run restores as if there had
       // been no handover.
       w.files.applicationSupport = std::vector<std::string>{};
     },
     0, kTypical,
     [](World& w) {
       EXPECT_EQ(w.marks(), "501\n812\n");
       allRestored(w);
     }},
    {"MarkFileUnreadable",
     [](World& w) {
       w.handOver();
       // Fails the first readFile call. An unreadable mark file counts as no handover, so the
       // sound is not left muted on a guess.
       w.files.failCall(Call::readFile, 1);
     },
     0, kTypical,
     [](World& w) {
       EXPECT_EQ(w.marks(), "501\n812\n");  // not handed over, so never rewritten
       allRestored(w);
     }},
    {"MarkLinesIllFormed",
     [](World& w) { testing_support::writeFile(w.marksPath(), "\xef\xbb\xbf" "9\n501\n12 34\n\xff\n812\n1\n"); }, 0, {},
     [](World& w) {
       EXPECT_TRUE(w.muted());
       // Of the six lines just 501 and 812 are taken as pids. Rewriting drops the parent's 812
       // along with the ill-formed lines, so 501 is left.
       EXPECT_EQ(w.marks(), "501\n");
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"MarksFolderNotCreatable",
     [](World& w) {
       w.handOver();
       // The message given here ends the log line as it is, where the other mark failures log an
       // errno.
       w.files.failCreateDirectory("The folder cannot be made.");
     },
     0, {kMarksFolder + "The folder cannot be made."}, handoverKeptOld},
    {"MarkTemporaryNotOpened",
     [](World& w) {
       w.handOver();
       // The first open is that of the temporary file. ENOSPC is 28 on Linux, as the expected line
       // shows.
       w.files.failCall(Call::open, 1, ENOSPC);
     },
     0, {kMarksWrite + "28"}, handoverKeptOld},
    {"MarkWriteFails",
     [](World& w) {
       w.handOver();
       // EIO is 5. The old marks must stay, because the rename is not reached.
       w.files.failCall(Call::write, 1, EIO);
     },
     0, {kMarksWrite + "5"}, handoverKeptOld},
    {"MarkWriteShort",
     [](World& w) {
       w.handOver();
       w.files.shortenWrite(1);
       // A short write sets no errno: the line carries whatever it holds then.
       w.files.beforeCall = [](const fakes::FakeFiles::Record& record) {
         // Sets errno just before the write, so the logged number can be foretold.
         if (record.call == Call::write) errno = ENOSPC;
       };
     },
     0, {kMarksWrite + "28"}, handoverKeptOld},
    {"MarkFsyncFails",
     [](World& w) {
       w.handOver();
       // The first fsync is the temporary file's. Renaming after it failed could put a file with
       // lost contents in place of the old marks.
       w.files.failCall(Call::fsync, 1, EIO);
     },
     0, {kMarksWrite + "5"}, handoverKeptOld},
    {"MarkRenameFails",
     [](World& w) {
       w.handOver();
       // EXDEV is 18. The temporary file is complete by now but must still be removed.
       w.files.failCall(Call::rename, 1, EXDEV);
     },
     0, {kMarksWrite + "18"}, handoverKeptOld},
    {"MarkRenameAndItsCleanUpFail",
     [](World& w) {
       w.handOver();
       w.files.failCall(Call::rename, 1, EXDEV);
       // The clean-up fails with EIO, yet the log must show 18 and not 5: the rename's errno has
       // to be kept before unlink can change it.
       w.files.failCall(Call::unlink, 1, EIO);
     },
     0, {kMarksWrite + "18"},
     [](World& w) {
       EXPECT_EQ(w.marks(), "501\n812\n");
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},
    {"MarkCloseFails",
     [](World& w) {
       w.handOver();
       // The contents were synced before the close, so its failure is neither logged nor a reason
       // to give up the rename.
       w.files.failCall(Call::close, 1);
     },
     0, {}, handoverConsumed},
    {"MarksFolderOpenFailsAfterRename",
     [](World& w) {
       w.handOver();
       // The second open is that of the folder, after the rename. The new marks are already in
       // place, so a failure here changes nothing and is not logged.
       w.files.failCall(Call::open, 2);
     },
     0, {}, handoverConsumed},
    {"MarksFolderFsyncFailsAfterRename",
     [](World& w) {
       w.handOver();
       // The second fsync is the folder's; the first was the temporary file's.
       w.files.failCall(Call::fsync, 2);
     },
     0, {}, handoverConsumed},
    {"MarkFileRemovalFails",
     [](World& w) {
       // The parent's mark is the only line. With nothing left to write, the file is removed
       // instead of rewritten, so unlink is the call to break.
       testing_support::writeFile(w.marksPath(), "812\n");
       w.files.failCall(Call::unlink, 1, EIO);
     },
     0, {kMarksWrite + "5"},
     [](World& w) {
       EXPECT_EQ(w.marks(), "812\n");
       // The handover still holds although its mark could not be removed.
       EXPECT_TRUE(w.muted());
       EXPECT_TRUE(w.synchronizedAtEnd());
     }},

    // Bluetooth.
    {"NoControllerAtFirstRead", [](World& w) { w.bluetooth.always(std::nullopt); }, 0, {kMuting},
     [](World& w) {
       // No controller at the first look ends the Bluetooth step at once, without polling.
       EXPECT_TRUE(w.processes.usleeps.empty());
       EXPECT_TRUE(w.bluetooth.switchCalls.empty());
       outputsOnly(w);
     }},
    {"ControllerGoneDuringPendingPowerOff",
     [](World& w) {
       // Still on although the cut is recorded: the power-off is pending, and the run waits for it
       // before it switches.
       w.bluetooth.always(1);
       w.bluetooth.from(std::chrono::seconds(2), std::nullopt);
     },
     0, {kMuting},
     [](World& w) {
       // Eight pauses fill the 2 s until the controller vanishes, 250 ms each.
       EXPECT_EQ(w.processes.usleeps.size(), 8u);
       EXPECT_TRUE(w.bluetooth.switchCalls.empty());
       outputsOnly(w);
     }},
    {"SwitchLibraryMissing", [](World& w) { w.bluetooth.refuseDlopen = true; }, 0, {kMuting, kNoSwitch},
     [](World& w) {
       // The missing function is found before the Bluetooth line is logged, so the log has the
       // failure in its place.
       EXPECT_TRUE(w.bluetooth.switchCalls.empty());
       outputsOnly(w);
     }},
    {"SwitchFunctionMissing", [](World& w) { w.bluetooth.refuseDlsym = true; }, 0, {kMuting, kNoSwitch},
     [](World& w) {
       EXPECT_TRUE(w.bluetooth.switchCalls.empty());
       outputsOnly(w);
     }},
    {"ControllerNeverOn", [](World& w) { w.bluetooth.switchOnDelay.reset(); }, 0, {kMuting, kBluetoothOn, kNotOn},
     [](World& w) {
       // The switch is asked for once; the polling afterwards just looks at the state.
       EXPECT_EQ(w.bluetooth.switchCalls.size(), 1u);
       EXPECT_EQ(w.processes.usleeps.size(), 20u);  // polled until the 5-second deadline
       outputsOnly(w);
     }},
    {"ControllerMissingDuringConfirmation",
     [](World& w) {
       // The controller comes on after 2 s, which is 8 pauses of 250 ms and well inside the
       // 5-second deadline.
       w.bluetooth.switchOnDelay = std::chrono::seconds(2);
       w.bluetooth.from(std::chrono::milliseconds(1), std::nullopt);
     },
     0, kTypical,
     [](World& w) {
       EXPECT_EQ(w.processes.usleeps.size(), 8u);  // polled on through the absence until it came on
       allRestored(w);
     }},
};

// The fixture holds no state; each case builds its own World in the test body.
class RunFaults : public ::testing::TestWithParam<Case> {};

TEST_P(RunFaults, GoesOnAndEndsWithTheRightStatus) {
  const Case& fault = GetParam();
  World world;
  // Has to come before the run, since the fakes are asked while it goes on.
  fault.inject(world);

  // A wrong status does not stop the test, so the log and the state are still shown for the same
  // failure.
  EXPECT_EQ(world.run(), fault.status);

  // The whole list is compared, so an extra line or another order fails too.
  EXPECT_EQ(world.log.lines, fault.log);
  fault.check(world);
}

// Case names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EachFailure, RunFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavelin
