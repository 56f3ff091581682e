// Runs of the built guard under a real parent in hostile surroundings: whatever stands in the
// place of its files, whoever holds their locks, the guard does its job or, where it cannot,
// loses nothing and is gone within seconds.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/property_list.h"
#include "platform/property_list_file.h"
#include "platform/unique_fd.h"
#include "testing/guard_process.h"
#include "testing/other_user.h"
#include "testing/program_copy.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using testing_support::sim;

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// ---------------------------------------------------------------------------------------------
// The files the guard reads and rewrites: FIFOs and /dev/zero in their place, held locks,
// a link planted at the temporary's name, a mark file that cannot be read at the rewrite, and
// many handed-over guards ending at once.

constexpr const char* kWriteMessage = "Kavelin: 引き継ぎの印を書けませんでした: ";

std::string audioPath() { return testing_support::stateFolder() + "/kavelin-sim/audio.json"; }
std::string bluetoothPath() { return testing_support::stateFolder() + "/kavelin-sim/bluetooth.json"; }
std::string marksFolder() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac"; }
std::string marksPath() { return marksFolder() + "/GuardHandover"; }
// Spelled out here and not asked of the platform code, so that the rows check where the guard
// really puts its locks.
std::string lockFolder() { return testing_support::testRoot() + "/runtime/kavelin"; }
using testing_support::suitePath;

// The lock's name in the lock folder by the rule every writer follows, written out here on its
// own: the canonical path with '%' as "%25" and '/' as "%2F", then ".lock".
std::string lockInFolder(const std::string& canonicalPath) {
  // For example "/a/b%" becomes "%2Fa%2Fb%25.lock". The '%' has to be escaped as well: otherwise a
  // path holding the text "%2F" and one holding a slash there would share a lock.
  std::string name;
  for (char c : canonicalPath) name += c == '%' ? std::string("%25") : c == '/' ? std::string("%2F") : std::string(1, c);
  return lockFolder() + "/" + name + ".lock";
}

// Holds the lock file at `lockPath` itself, as a writer that follows the rule does.
UniqueFd holdLockAt(const std::string& lockPath) {
  // The lock lasts as long as the returned descriptor, so the caller must keep it. LOCK_NB makes a
  // lock already held elsewhere a test failure at once instead of a hang, and O_CLOEXEC keeps a
  // program started meanwhile from holding the lock on.
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(lock.valid()) << lockPath;
  EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << lockPath;
  return lock;
}

// In the guard's process, before exec: another user, who owns the test's folders.
using testing_support::becomeTheOtherUser;
using testing_support::giveTheTestFoldersToTheOtherUser;
using testing_support::kOtherGroup;
using testing_support::kOtherUser;

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception, so a caller that expects emptiness must know that the folder exists.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  return names;
}


// Read anew from the disk on each call, so a check sees what the guard left and not what the row
// arranged.
std::optional<platform::PropertyList> readSuite() {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  return platform::readSuiteFile(*files, suitePath()).dictionary;
}

// Replaces the whole file. Callers therefore read the suite first, change that copy and write it
// back, or the recorded mute would be lost with the other keys.
void writeSuite(const platform::PropertyList& suite) {
  testing_support::writeFile(suitePath(), platform::writeBinaryPropertyList(suite));
}

// Values of other keys that libplist could not carry: text with NULs in each of the binary
// form's encodings, a 16-byte integer, a date.
const std::vector<std::pair<std::string, std::string>>& foreignValues() {
  // The explicit lengths are needed because a string built from a bare literal ends at the first
  // NUL. The first literal is split in two because a hex escape takes in all hex digits that
  // follow, and would swallow the "a".
  static const std::vector<std::pair<std::string, std::string>> values = {
      {"Ascii", std::string("\x53" "a\0b", 4)},
      {"Utf16", std::string("\x63\x30\xb9\x00\x00\x30\xd4", 7)},  // "ス\0ピ"
      {"Latin", std::string("\x54" "\xe9t\0e", 5)},                    // bytes from 0x80 in the one-byte form
      {"Wide", std::string("\x14", 1) + std::string(15, '\x01') + '\x02'},
      {"When", std::string("\x33\x41\xc0\x00\x00\x00\x00\x00\x00", 9)},
  };
  return values;
}

void addForeignValues(const std::vector<std::string>& keys) {
  std::optional<platform::PropertyList> suite = readSuite();
  ASSERT_TRUE(suite.has_value());
  for (const auto& [key, encoding] : foreignValues()) {
    // A name that is not in the table is passed over silently, here and in
    // expectForeignValuesKept, so a row must give both the same names, spelled as in the table.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    platform::setValue(*suite, key, testing_support::addEncoded(*suite, encoding));
  }
  writeSuite(*suite);
}

// Each foreign value still there in its own bytes, and the records cleared: the job was done.
void expectForeignValuesKept(const std::vector<std::string>& keys) {
  std::optional<platform::PropertyList> suite = readSuite();
  ASSERT_TRUE(suite.has_value());
  for (const auto& [key, encoding] : foreignValues()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    std::optional<std::uint32_t> value = platform::findValue(*suite, key);
    ASSERT_TRUE(value.has_value()) << key;
    EXPECT_EQ(platform::encodingOf(*suite, *value), encoding) << key;
  }
  // Without these two checks a guard that never rewrote the suite would pass, since its foreign
  // values would be unchanged as well.
  EXPECT_FALSE(platform::findValue(*suite, "KavelinMutedSpeakers").has_value());
  EXPECT_FALSE(platform::findValue(*suite, "KavelinMutedOutputDetails").has_value());
}

void expectOwned(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  struct stat status {};
  // An ASSERT leaves only the function or lambda it stands in. Here that keeps the zeroed status
  // from being compared; the row that called goes on.
  ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
  EXPECT_EQ(status.st_uid, owner) << path;
  EXPECT_EQ(status.st_gid, group) << path;
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type, which st_mode holds too.
  EXPECT_EQ(status.st_mode & 07777, mode) << path;
}

// Element 0 of the built-in speaker muted and recorded, Bluetooth recorded as cut.
void recordMutedSpeaker() {
  sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8",
       R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}])"});
  sim({"defaults", "write", "KavelinMutedSpeakers", "-array", "BuiltInSpeakerDevice"});
  sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
  // The UID joins the record to the device: it must be the same here and in the two keys above,
  // and so must element 0. Otherwise the guard would find nothing to unmute and the mute would
  // stay at 1.
  testing_support::writeFile(
      audioPath(), std::string(R"({"devices": [{"id": 41, "uid": "BuiltInSpeakerDevice",
                                                "elements": [{"element": 0, "mute": 1}]}]})"));
}

// The speaker's element 0 as audio.json holds it now: 1 muted, 0 unmuted, -1 unreadable.
int speakerMute() {
  // With exceptions off, text that is no JSON gives a discarded value and so -1, which fails a
  // check for 0 as well as one for 1.
  nlohmann::json audio = nlohmann::json::parse(testing_support::readText(audioPath()), nullptr, false);
  if (audio.is_discarded()) return -1;
  return audio["devices"][0]["elements"][0].value("mute", -1);
}

// Opening a FIFO for reading blocks until a writer comes, and here none does. A guard that opened
// it plainly would hang and miss the time bound. What stood there is removed first because mkfifo
// does not replace a file.
void plantFifo(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Reading /dev/zero never comes to an end, so a reader without a bound on the size would go on
// until its memory is used up.
void plantDevZero(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
}

mode_t fileType(const std::string& path) {
  struct stat status {};
  // lstat looks at the link itself, so a planted link shows as S_IFLNK and not as its target. A
  // missing file gives 0, which equals none of the types the rows compare with.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & S_IFMT;
}

// Holds the lock the simulator or the guards take for `path`, as a stuck process would.
UniqueFd holdLock(const std::string& path) {
  // The path is worked out in this process, from its own environment. Rows that give the guard
  // other XDG variables name the lock themselves and use holdLockAt.
  UniqueFd lock(::open(platform::lockPathFor(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(lock.valid());
  EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  return lock;
}

// What a case sees and keeps while the guard runs.
struct Trial {
  int parentPid = 0;
  int guardPid = 0;
  std::vector<UniqueFd> held;  // released after `afterParentEnd`
  std::vector<UniqueFd> heldThroughout;  // released once the guard has ended
  UniqueFd watch;              // an inotify descriptor, when a case needs one
  // Set only when the guard exited by itself; one killed by a signal, or not gone within the time
  // limit, leaves it empty, which no expected status equals.
  std::optional<int> status;
  std::string log;
  double seconds = -1;  // from the parent's end to the guard's
};

// Waits until someone closes the mark file after reading it: the guard's first read.
bool waitForMarksRead(int watch, Clock::time_point deadline) {
  // The buffer is read as inotify_event structures, so it needs their alignment.
  alignas(inotify_event) char buffer[4096];
  while (Clock::now() < deadline) {
    ssize_t count = ::read(watch, buffer, sizeof buffer);
    // The watch does not block: with no event waiting, read gives -1, this loop is skipped, and
    // the outer one sleeps a millisecond and tries again until the deadline.
    for (ssize_t at = 0; count > 0 && at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // IN_CLOSE_NOWRITE reports the close of a file that was open for reading only, so writing
      // the marks does not count. The name is there only when len is above 0.
      if ((event->mask & IN_CLOSE_NOWRITE) && event->len > 0 && std::string(event->name) == "GuardHandover") {
        return true;
      }
      // Events differ in length: a fixed head, then len bytes of name with its padding. For
      // "GuardHandover", 13 letters, that is 16 + 16 = 32 bytes to the next event.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::usleep(1000);
  }
  return false;
}

// The speaker unmuted and its records gone from the suite.
void expectSpeakerRestored(const Trial& run) {
  EXPECT_EQ(speakerMute(), 0) << run.log;
  std::optional<platform::PropertyList> suite = readSuite();
  ASSERT_TRUE(suite.has_value());
  EXPECT_FALSE(platform::findValue(*suite, "KavelinMutedSpeakers").has_value()) << run.log;
  EXPECT_FALSE(platform::findValue(*suite, "KavelinMutedOutputDetails").has_value()) << run.log;
}

using Step = std::function<void(Trial&)>;

// Starts a guard under a parent that will be killed and lets the row act at two moments: while the
// guard waits, and just after the parent's end. `inGuardBeforeExec` runs in the guard's process
// and `executable` replaces the program when given.
Trial runGuard(const Step& whileParentLives, const Step& afterParentEnd,
               const std::function<void()>& inGuardBeforeExec = nullptr, const std::string& executable = "") {
  testing_support::ParentScript script;
  script.end = testing_support::ParentScript::End::kill;
  script.inGuardBeforeExec = inGuardBeforeExec;
  script.executable = executable;
  testing_support::GuardUnderParent guard(script);
  Trial run;
  run.parentPid = guard.parentPid();
  run.guardPid = guard.guardPid();
  if (run.guardPid <= 0) return run;
  // The row arranges its files only now, because some of them need the pids, and because the guard
  // reads its marks and records only after this wait.
  guard.waitUntilGuardWaits();
  if (whileParentLives) whileParentLives(run);
  guard.endParent();
  // Taken after the parent's end, so the time spent arranging does not count, while that of
  // `afterParentEnd` does.
  Clock::time_point parentEnd = Clock::now();
  if (afterParentEnd) afterParentEnd(run);
  // Lets a guard blocked on one of these locks go on, now that the row has changed what it will
  // find.
  run.held.clear();
  int status = guard.waitForGuard(parentEnd + std::chrono::seconds(60));
  run.seconds = std::chrono::duration<double>(Clock::now() - parentEnd).count();
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  // Given back only after the guard's end, so the guard can never obtain these locks and has to
  // finish without them.
  run.heldThroughout.clear();
  run.log = guard.log();
  return run;
}

// Two marks, of which the guard may take away only its own parent's: with parent 812, "501\n812\n"
// has to become "501\n". The parent's mark also means a handover, so the mute is not undone.
void writeMarks(const Trial& run) {
  testing_support::writeFile(marksPath(), "501\n" + std::to_string(run.parentPid) + "\n");
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HostileFiles, TheGuardDoesItsJobOrLosesNothingAndEnds) {
  std::vector<std::uint8_t> suiteBefore;  // for a row that must leave the suite as it was
  const struct {
    const char* name;
    bool needsRoot;
    Step arrange;           // while the parent lives
    Step afterParentEnd;    // before the held locks are released
    Step check;
    // Because this runs in the guard's process, a changed umask, user or variable does not reach
    // the test. Rows without one leave the member out and get the default.
    std::function<void()> inGuard = nullptr;  // in the guard's process, before exec
  } cases[] = {
      {"a FIFO in place of the mark file: read as no marks, so restored", false,
       [](Trial&) { plantFifo(marksPath()); }, nullptr,
       [](Trial&) {
         // No marks means no handover, so the guard goes on to unmute instead of leaving the sound
         // off.
         EXPECT_EQ(speakerMute(), 0);
         EXPECT_EQ(fileType(marksPath()), S_IFIFO);
       }},
      {"/dev/zero behind the mark file: read as no marks, so restored", false,
       [](Trial&) { plantDevZero(marksPath()); }, nullptr,
       [](Trial&) {
         EXPECT_EQ(speakerMute(), 0);
         EXPECT_EQ(fileType(marksPath()), S_IFLNK);
       }},
      {"a FIFO in place of audio.json: no devices, and it is left in place", false,
       [](Trial&) { plantFifo(audioPath()); }, nullptr,
       [](Trial&) { EXPECT_EQ(fileType(audioPath()), S_IFIFO); }},
      {"/dev/zero behind audio.json: no devices, and it is left in place", false,
       [](Trial&) { plantDevZero(audioPath()); }, nullptr,
       [](Trial&) { EXPECT_EQ(fileType(audioPath()), S_IFLNK); }},
      {"a FIFO in place of bluetooth.json: no controller, and it is left in place", false,
       [](Trial&) { plantFifo(bluetoothPath()); }, nullptr,
       [](Trial&) {
         // The outputs are restored before the guard looks at Bluetooth, and as a step of their
         // own, so an unreadable controller file does not cost the unmuting.
         EXPECT_EQ(speakerMute(), 0);
         EXPECT_EQ(fileType(bluetoothPath()), S_IFIFO);
       }},
      {"/dev/zero behind bluetooth.json: no controller, and it is left in place", false,
       [](Trial&) { plantDevZero(bluetoothPath()); }, nullptr,
       [](Trial&) {
         EXPECT_EQ(speakerMute(), 0);
         EXPECT_EQ(fileType(bluetoothPath()), S_IFLNK);
       }},
      {"the simulator's lock held by another process: written without it after the wait", false,
       [](Trial& run) { run.heldThroughout.push_back(holdLock(audioPath())); }, nullptr,
       [](Trial& run) {
         EXPECT_EQ(speakerMute(), 0);
         // The lock stays held until the guard has ended, so a shorter run can only mean that the
         // guard did not wait for it.
         EXPECT_GE(run.seconds, 1.5) << "the lock was not waited for";
       }},
      {"a FIFO in place of the suite: unreadable, so nothing to restore, and it is left in place", false,
       [](Trial&) { plantFifo(suitePath()); }, nullptr,
       [](Trial& run) {
         EXPECT_EQ(fileType(suitePath()), S_IFIFO);
         // Still muted: without a readable suite the guard does not know what was muted, and it
         // must not guess.
         EXPECT_EQ(speakerMute(), 1) << run.log;
       }},
      {"the suite's lock held by another process: written without it after the wait", false,
       [](Trial& run) { run.heldThroughout.push_back(holdLock(suitePath())); }, nullptr,
       [](Trial& run) {
         EXPECT_EQ(speakerMute(), 0);
         std::optional<platform::PropertyList> suite = readSuite();
         ASSERT_TRUE(suite.has_value());
         EXPECT_FALSE(platform::findValue(*suite, "KavelinMutedSpeakers").has_value()) << run.log;
         EXPECT_GE(run.seconds, 1.5) << "the lock was not waited for";
       }},
      {"a link planted at the suite's temporary name is not followed", false,
       [](Trial& run) {
         testing_support::writeFile(testing_support::testRoot() + "/outside", std::string("outside\n"));
         // The name holds the guard's own pid, for example ".812.tmp" at the end for pid 812, so
         // the link can be planted only once the guard is running.
         std::string temporary = suitePath() + "." + std::to_string(run.guardPid) + ".tmp";
         ASSERT_EQ(::symlink((testing_support::testRoot() + "/outside").c_str(), temporary.c_str()), 0);
       },
       nullptr,
       [](Trial& run) {
         EXPECT_EQ(testing_support::readText(testing_support::testRoot() + "/outside"), "outside\n");
         // Had the guard written through the link and renamed it into place, the suite would now
         // be a link and the outside file would hold its bytes.
         EXPECT_EQ(fileType(suitePath()), S_IFREG);
         EXPECT_EQ(speakerMute(), 0);
         std::optional<platform::PropertyList> suite = readSuite();
         ASSERT_TRUE(suite.has_value());
         EXPECT_FALSE(platform::findValue(*suite, "KavelinMutedSpeakers").has_value()) << run.log;
       }},
      {"a link planted at the suite's lock name creates no outside file", false,
       [](Trial&) {
         std::string lock = platform::lockPathFor(suitePath());
         ::unlink(lock.c_str());  // left by the tool that recorded the mute
         // The link points at a file that does not exist. Opening the lock with O_CREAT through it
         // would make that file, so its absence afterwards shows that the link was not followed.
         ASSERT_EQ(::symlink((testing_support::testRoot() + "/made-through-the-lock").c_str(), lock.c_str()), 0);
       },
       nullptr,
       [](Trial& run) {
         EXPECT_FALSE(testing_support::fileExists(testing_support::testRoot() + "/made-through-the-lock"));
         EXPECT_EQ(speakerMute(), 0);
         std::optional<platform::PropertyList> suite = readSuite();
         ASSERT_TRUE(suite.has_value());
         EXPECT_FALSE(platform::findValue(*suite, "KavelinMutedSpeakers").has_value()) << run.log;
       }},
      {"a link planted at the mark file's temporary name is not followed", false,
       [](Trial& run) {
         writeMarks(run);
         testing_support::writeFile(testing_support::testRoot() + "/outside", std::string("outside\n"));
         std::string temporary = marksPath() + "." + std::to_string(run.guardPid) + ".tmp";
         ASSERT_EQ(::symlink((testing_support::testRoot() + "/outside").c_str(), temporary.c_str()), 0);
       },
       nullptr,
       [](Trial& run) {
         EXPECT_EQ(testing_support::readText(testing_support::testRoot() + "/outside"), "outside\n");
         EXPECT_EQ(fileType(marksPath()), S_IFREG);
         // Unlike the suite, which still gets written past a planted link, the mark file keeps
         // both marks here and the log says that the write failed.
         EXPECT_EQ(testing_support::readText(marksPath()), "501\n" + std::to_string(run.parentPid) + "\n");
         EXPECT_TRUE(contains(run.log, kWriteMessage)) << run.log;
         EXPECT_EQ(speakerMute(), 1) << "handed over, so nothing is restored";
       }},
      {"the mark file cannot be read at the rewrite: the first read's other marks are kept", false,
       [](Trial& run) {
         writeMarks(run);
         run.held.push_back(holdLock(marksPath()));  // keeps the guard between its two reads
         // Set up after the marks are written and before the parent ends, so that the guard's
         // first read cannot slip by unseen. It does not block, as waitForMarksRead polls it
         // against a deadline.
         run.watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
         ASSERT_TRUE(run.watch.valid());
         ASSERT_GE(::inotify_add_watch(run.watch.get(), marksFolder().c_str(), IN_CLOSE_NOWRITE), 0);
       },
       [](Trial& run) {
         // From here on the guard has its first list and needs the held lock for the rewrite, so
         // the file can be swapped under it.
         ASSERT_TRUE(waitForMarksRead(run.watch.get(), Clock::now() + std::chrono::seconds(20)));
         std::string fifo = marksFolder() + "/fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         // Made under another name and renamed, the FIFO takes the mark file's place in one step,
         // with no moment in which the file is missing.
         ASSERT_EQ(::rename(fifo.c_str(), marksPath().c_str()), 0);
       },
       [](Trial& run) {
         EXPECT_EQ(fileType(marksPath()), S_IFREG);
         EXPECT_EQ(testing_support::readText(marksPath()), "501\n") << run.log;
       }},
      {"run by root over another owner's mark file: owner and group are kept", true,
       [](Trial& run) {
         writeMarks(run);
         // Owner and group differ from each other and from root's, so a lost or swapped id shows.
         ASSERT_EQ(::chown(marksPath().c_str(), 4321, 4322), 0);
       },
       nullptr,
       [](Trial&) {
         struct stat status {};
         ASSERT_EQ(::stat(marksPath().c_str(), &status), 0);
         EXPECT_EQ(testing_support::readText(marksPath()), "501\n");
         EXPECT_EQ(status.st_uid, 4321u);
         EXPECT_EQ(status.st_gid, 4322u);
         EXPECT_EQ(status.st_mode & 07777, 0600u);
       }},
      {"other keys hold text with NULs, a 16-byte integer and a date: kept byte for byte, job done", false,
       [](Trial&) { addForeignValues({"Ascii", "Utf16", "Latin", "Wide", "When"}); }, nullptr,
       [](Trial&) {
         EXPECT_EQ(speakerMute(), 0);
         expectForeignValuesKept({"Ascii", "Utf16", "Latin", "Wide", "When"});
       }},
      {"a non-ASCII string holding a NUL: the suite is still read and restored", false,
       [](Trial&) { addForeignValues({"Latin"}); }, nullptr,
       [](Trial&) {
         EXPECT_EQ(speakerMute(), 0);
         expectForeignValuesKept({"Latin"});
       }},
      {"a recorded UID \"X\\0Y\" is read whole: a device named \"X\" is not unmuted", false,
       [](Trial&) {
         const std::string uid("X\0Y", 3);
         const std::string details = R"([{"uid":"X\u0000Y","mutedElements":[0],"volumes":[]}])";
         std::optional<platform::PropertyList> suite = readSuite();
         ASSERT_TRUE(suite.has_value());
         // Put in through the property list and not with the `sim` tool, because a command-line
         // argument ends at its first NUL and would record just "X".
         platform::setValue(*suite, "KavelinMutedSpeakers", platform::addStringArray(*suite, {uid}));
         platform::setValue(*suite, "KavelinMutedOutputDetails",
                            platform::addData(*suite, std::span(reinterpret_cast<const std::uint8_t*>(details.data()),
                                                                details.size())));
         writeSuite(*suite);
         testing_support::writeFile(audioPath(), std::string(R"({"devices": [{"id": 41, "uid": "X",
                                                    "elements": [{"element": 0, "mute": 1}]}]})"));
       },
       nullptr,
       [](Trial& run) {
         EXPECT_EQ(speakerMute(), 1) << run.log;
         std::optional<platform::PropertyList> suite = readSuite();
         ASSERT_TRUE(suite.has_value());
         std::optional<std::uint32_t> speakers = platform::findValue(*suite, "KavelinMutedSpeakers");
         ASSERT_TRUE(speakers.has_value()) << run.log;
         // No device has this UID, so the record stays for later, and all three characters of it
         // must come back.
         EXPECT_EQ(platform::stringArray(*suite, *speakers), std::vector<std::string>{std::string("X\0Y", 3)});
       }},
      {"run by root over another owner's suite and state file: they come back that owner's, modes kept", true,
       [](Trial&) {
         ASSERT_EQ(::chown(suitePath().c_str(), 4321, 4322), 0);
         // The two files get different modes, so that one fixed mode for whatever is written
         // cannot pass for a kept one.
         ASSERT_EQ(::chmod(suitePath().c_str(), 0640), 0);
         ASSERT_EQ(::chown(audioPath().c_str(), 4321, 4322), 0);
         ASSERT_EQ(::chmod(audioPath().c_str(), 0644), 0);
       },
       nullptr,
       [](Trial&) {
         EXPECT_EQ(speakerMute(), 0);
         expectOwned(suitePath(), 4321, 4322, 0640);
         expectOwned(audioPath(), 4321, 4322, 0644);
       }},
      {"umask 0777: the mark file, the lock folder and its lock files stay usable by their owner", false,
       [](Trial& run) {
         writeMarks(run);
         // With the folder gone the guard has to make it under umask 0777, which strips all
         // permission bits from a plain mkdir or open.
         std::filesystem::remove_all(lockFolder());
       },
       nullptr,
       [](Trial& run) {
         EXPECT_EQ(testing_support::readText(marksPath()), "501\n") << run.log;
         struct stat status {};
         ASSERT_EQ(::stat(marksPath().c_str(), &status), 0);
         // The modes are checked themselves because root may use a file whatever its mode: run by
         // root, a mode of 0000 would otherwise go unnoticed.
         EXPECT_EQ(status.st_mode & 07777, 0600u);
         ASSERT_EQ(::stat(lockFolder().c_str(), &status), 0);
         EXPECT_EQ(status.st_mode & 07777, 0700u);
         ASSERT_EQ(::stat(lockInFolder(marksPath()).c_str(), &status), 0);
         EXPECT_EQ(status.st_mode & 07777, 0600u);
       },
       [] { ::umask(0777); }},
      {"the lock folder left with mode 0000: mended to 0700 and used", false,
       [](Trial&) { ASSERT_EQ(::chmod(lockFolder().c_str(), 0), 0); }, nullptr,
       [](Trial& run) {
         expectSpeakerRestored(run);
         struct stat status {};
         ASSERT_EQ(::stat(lockFolder().c_str(), &status), 0);
         EXPECT_EQ(status.st_mode & 07777, 0700u);
         // The folder's mode alone would not show that it is used again; the suite's lock file
         // inside it does.
         EXPECT_TRUE(testing_support::fileExists(lockInFolder(suitePath())));
       }},
      {"run by root with a user's runtime folder: the lock folder and lock files are made that user's", true,
       [](Trial&) {
         std::filesystem::remove_all(lockFolder());
         // Only the runtime folder is given away here. The guard, run by root, makes the lock
         // folder and the locks anew, and left as root's they would shut out the user's own
         // programs.
         ASSERT_EQ(::chown((testing_support::testRoot() + "/runtime").c_str(), kOtherUser, kOtherGroup), 0);
         ASSERT_EQ(::chown(suitePath().c_str(), kOtherUser, kOtherGroup), 0);
         ASSERT_EQ(::chown(audioPath().c_str(), kOtherUser, kOtherGroup), 0);
       },
       nullptr,
       [](Trial& run) {
         expectSpeakerRestored(run);
         expectOwned(lockFolder(), kOtherUser, kOtherGroup, 0700);
         expectOwned(lockInFolder(suitePath()), kOtherUser, kOtherGroup, 0600);
         expectOwned(lockInFolder(audioPath()), kOtherUser, kOtherGroup, 0600);
       }},
      {"the lock folder left by root, the guard run by the user: passed over for the locks beside the files", true,
       [](Trial& run) {
         giveTheTestFoldersToTheOtherUser();
         // Must come after everything was given to the other user, which would otherwise take the
         // lock folder along.
         ASSERT_EQ(::chown(lockFolder().c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(lockFolder().c_str(), 0700), 0);
         // The user's other writer holds the suite's lock beside it: the guard must wait for it.
         run.heldThroughout.push_back(holdLockAt(suitePath() + ".lock"));
         // The lock file was just made by root with mode 0600; without the new owner the guard,
         // run as the user, could not open it at all.
         ASSERT_EQ(::chown((suitePath() + ".lock").c_str(), kOtherUser, kOtherGroup), 0);
       },
       nullptr,
       [](Trial& run) {
         expectSpeakerRestored(run);
         EXPECT_GE(run.seconds, 1.5) << "the lock beside the suite was not taken";
         expectOwned(audioPath() + ".lock", kOtherUser, kOtherGroup, 0600);
       },
       becomeTheOtherUser},
      {"a link in place of the lock folder is not followed: the locks go beside the files", false,
       [](Trial&) {
         std::filesystem::remove_all(lockFolder());
         // The link leads to a folder that exists, so following it would work and leave lock files
         // there. That the folder is still empty is what shows it was passed over.
         std::filesystem::create_directory(testing_support::testRoot() + "/elsewhere");
         ASSERT_EQ(::symlink((testing_support::testRoot() + "/elsewhere").c_str(), lockFolder().c_str()), 0);
       },
       nullptr,
       [](Trial& run) {
         expectSpeakerRestored(run);
         EXPECT_EQ(folderEntries(testing_support::testRoot() + "/elsewhere"), std::vector<std::string>{});
         EXPECT_EQ(fileType(lockFolder()), S_IFLNK);
         EXPECT_TRUE(testing_support::fileExists(suitePath() + ".lock"));
       }},
      {"XDG_RUNTIME_DIR set but missing: the locks go beside the files", false,
       [](Trial& run) { run.heldThroughout.push_back(holdLockAt(suitePath() + ".lock")); }, nullptr,
       [](Trial& run) {
         expectSpeakerRestored(run);
         EXPECT_GE(run.seconds, 1.5) << "the lock beside the suite was not taken";
         EXPECT_FALSE(testing_support::fileExists(testing_support::testRoot() + "/no-such-runtime"));
       },
       [] { ::setenv("XDG_RUNTIME_DIR", (testing_support::testRoot() + "/no-such-runtime").c_str(), 1); }},
      {"XDG_DATA_HOME and XDG_RUNTIME_DIR with doubled and trailing slashes: the marks lock has its one name", false,
       [](Trial& run) {
         writeMarks(run);
         // Held under the name made from the tidy path. A guard that built the name from "//data/"
         // as it stands would get "%2F%2Fdata", take a different, free lock and be done too early.
         run.heldThroughout.push_back(holdLockAt(lockInFolder(marksPath())));
       },
       nullptr,
       [](Trial& run) {
         EXPECT_GE(run.seconds, 1.5) << "the guard took another lock than the one held";
         EXPECT_EQ(testing_support::readText(marksPath()), "501\n") << run.log;
       },
       [] {
         ::setenv("XDG_DATA_HOME", (testing_support::testRoot() + "//data/").c_str(), 1);
         ::setenv("XDG_RUNTIME_DIR", (testing_support::testRoot() + "/./runtime//").c_str(), 1);
       }},
      {"XDG_CONFIG_HOME and XDG_RUNTIME_DIR with doubled and trailing slashes: the suite's lock has its one name", false,
       [](Trial& run) { run.heldThroughout.push_back(holdLockAt(lockInFolder(suitePath()))); }, nullptr,
       [](Trial& run) {
         expectSpeakerRestored(run);
         EXPECT_GE(run.seconds, 1.5) << "the guard took another lock than the one held";
       },
       [] {
         ::setenv("XDG_CONFIG_HOME", (testing_support::testRoot() + "/config//").c_str(), 1);
         ::setenv("XDG_RUNTIME_DIR", (testing_support::testRoot() + "//runtime/").c_str(), 1);
       }},
      {"a rewrite that would pass 64 MiB is not made: the suite stays as it was, and the log tells", false,
       [&suiteBefore](Trial&) {
         // Listed UIDs without details; the one left is written back as a whole record, past the bound.
         sim({"defaults", "delete", "KavelinMutedOutputDetails"});
         sim({"defaults", "write", "KavelinMutedSpeakers", "-array", "BuiltInSpeakerDevice", "AbsentDevice"});
         testing_support::padSuiteTo(platform::kMaxFileSize - 20);
         suiteBefore = testing_support::readFile(suitePath());
       },
       nullptr,
       [&suiteBefore](Trial& run) {
         EXPECT_TRUE(contains(run.log, "KavelinGuard: 設定を書けませんでした: 27")) << run.log;
         // Unmuting comes before the records are saved, so the sound is back even though the save
         // failed. The records merely stay as they were.
         EXPECT_EQ(speakerMute(), 0);
         // Compared inside EXPECT_TRUE, so that a failure does not print two files of 64 MiB.
         EXPECT_TRUE(testing_support::readFile(suitePath()) == suiteBefore);
       }},
      {"a suite one byte past 64 MiB: passed over untouched, and the log tells it once", false,
       [](Trial&) { testing_support::padSuiteTo(platform::kMaxFileSize + 1); }, nullptr,
       [](Trial& run) {
         // Read at both synchronisations of the run.
         const std::string line = "KavelinGuard: 設定を読めませんでした";
         std::string::size_type first = run.log.find(line);
         EXPECT_NE(first, std::string::npos) << run.log;
         // Searches on behind the first hit. Were there none, npos + 1 would wrap to 0 and this
         // would just repeat the first search, while the check above reports the missing line.
         EXPECT_EQ(run.log.find(line, first + 1), std::string::npos) << run.log;
         EXPECT_EQ(speakerMute(), 1);
         EXPECT_EQ(testing_support::readFile(suitePath()).size(), platform::kMaxFileSize + 1);
       }},
  };
  // Some rows run the guard as another user, who may not enter the build folder.
  testing_support::ReachableCopy guard(KAVELIN_GUARD_EXECUTABLE);
  ASSERT_FALSE(guard.program().empty());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.needsRoot && ::geteuid() != 0) continue;  // only root may give a file away
    // Rows change owners, modes and links, so each one starts from a fresh home with the mute
    // recorded again.
    testing_support::tearDownTestHome();
    testing_support::setUpTestHome();
    recordMutedSpeaker();
    Trial run = runGuard(test.arrange, test.afterParentEnd, test.inGuard, guard.program());
    // A guard that did not start leaves the trial early with -1 seconds, which would pass the time
    // bound below.
    ASSERT_GT(run.guardPid, 0);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_LT(run.seconds, 30.0);
    test.check(run);
    std::printf("[ figure   ] %s: guard gone %.3f s after the parent's end\n", test.name, run.seconds);
  }
}

// All the guards read, change and replace the same file at about the same time. Without a lock
// around the whole of it, one would write back a mark that another had just removed.
TEST(HostileFiles, ManyHandedOverGuardsEndingAtOnceLeaveOnlyTheLivingMarks) {
  constexpr int kGuards = 200;
  sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "false"});  // the guard stops without a suite
  testing_support::ParentScript script;
  script.end = testing_support::ParentScript::End::kill;
  std::vector<std::unique_ptr<testing_support::GuardUnderParent>> guards;
  for (int i = 0; i < kGuards; ++i) {
    guards.push_back(std::make_unique<testing_support::GuardUnderParent>(script));
    ASSERT_GT(guards.back()->guardPid(), 0);
  }
  for (const auto& guard : guards) guard->waitUntilGuardWaits();
  // Two marks of instances that do not end: this test process, and a pid nobody ends here.
  const std::string living = std::to_string(::getpid()) + "\n2147483000\n";
  // The living marks stand first and last with the 200 parents between them, so 202 lines have to
  // shrink to two, in their old order.
  std::string marks = std::to_string(::getpid()) + "\n";
  for (const auto& guard : guards) marks += std::to_string(guard->parentPid()) + "\n";
  marks += "2147483000\n";
  testing_support::writeFile(marksPath(), marks);

  // Newest first: each stand-in parent holds copies of the release pipes of those made before it.
  for (auto guard = guards.rbegin(); guard != guards.rend(); ++guard) (*guard)->endParent();
  // One deadline for all the guards together and not 90 s for each, so the test's length stays
  // bounded.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(90);
  int ended = 0;
  for (const auto& guard : guards) {
    int status = guard->waitForGuard(deadline);
    ended += status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  }
  EXPECT_EQ(ended, kGuards);
  EXPECT_EQ(testing_support::readText(marksPath()), living);
}

}  // namespace
