/*
 * Tests how the list of process ids in the GuardHandover file is parsed, formatted, saved and rid
 * of one pid. The parsing tests work on bytes alone, while the file tests use a real folder
 * through FakeFiles, which records the calls made and can make a chosen one fail. The consume
 * tests add the rewrite under a lock, with other writers changing the file meanwhile. The fault
 * tests at the end break a save at one step after another and check that the file holds the old
 * list or the new one in full.
 */
#include "shared/handover_marks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "testing/fake_files.h"
#include "testing/fake_log.h"
#include "testing/fake_processes.h"
#include "testing/temp_home.h"

namespace kavelin {
namespace {

using fakes::FakeFiles;
using Call = FakeFiles::Call;

// Log lines are compared with these texts exactly, so they must match what the save logs; a
// description or an error number follows the colon.
const std::string kFolderMessage = "Kavelin: 引き継ぎの印のフォルダを作れませんでした: ";
const std::string kWriteMessage = "Kavelin: 引き継ぎの印を書けませんでした: ";

std::string marksFolder() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac"; }
std::string markFile() { return marksFolder() + "/GuardHandover"; }
// The pid in the name keeps two savers apart: 812 gives GuardHandover.812.tmp.
std::string temporaryFile(pid_t pid) { return marksFolder() + "/GuardHandover." + std::to_string(pid) + ".tmp"; }

// Decodes before parsing, so the tests can pass in ill-formed UTF-8 and see what becomes of the
// line that holds it.
Pids parseBytes(const std::string& bytes) {
  return parseHandoverPids(
      decodeUtf8Lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// The names in the marks folder, so that a left-over temporary file shows.
std::vector<std::string> folderEntries() {
  std::vector<std::string> names;
  // With the error_code overload a missing folder gives an empty range instead of an exception, so
  // no folder reads as no entries.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(marksFolder(), ignored)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The mask drops the file type and keeps the permission bits. A path that cannot be examined gives
// 0, which no caller expects of an existing file.
mode_t fileMode(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// String literals are split after hex escapes because an escape takes in all hex digits that
// follow: \x85 directly before 812 would become one oversized escape.
TEST(ParseHandoverPids, ReadsOnePidPerLineAndSkipsTheRest) {
  // Rows with a bad line still expect both pids: the line is skipped, and reading goes on. In the
  // row with 5, 0xFF and 0, merely dropping the bad byte would add the pid 50.
  const Pids both = {501, 812};
  const struct {
    const char* name;
    std::string bytes;
    // Expected in file order, duplicates included. A value must be above 1 and fit in 32 bits, so
    // of -5, 0, 1 and 2 only 2 stays.
    Pids pids;
  } cases[] = {
      {"LF lines", "501\n812\n", both},
      {"no final LF", "501\n812", both},
      {"CR LF", "501\r\n812\r\n", both},
      {"CR alone", "501\r812", both},
      {"blank lines", "\n\n501\n\n\r\n812\n\n", both},
      {"vertical tab", "501\v812", both},
      {"form feed", "501\f812", both},
      {"U+0085", "501\xc2\x85" "812", both},
      {"U+2028", "501\xe2\x80\xa8" "812", both},
      {"U+2029", "501\xe2\x80\xa9" "812", both},
      {"spaces, tabs, U+00A0 around", " \t501\xc2\xa0\n\xc2\xa0 812\t \n", both},
      {"other space separators",
       "\xe3\x80\x80" "501\xe2\x80\x80\n\xe1\x9a\x80" "812\xe2\x80\x8a\n\xe2\x80\xaf" "9\xe2\x81\x9f\n",
       {501, 812, 9}},
      {"sign and leading zeros", "+7\n007\n", {7, 7}},
      {"lone signs, inner space, letters, decimal point", "+\n-\n12 34\n7x\n1.5\n0x10\n8\n", {8}},
      {"32-bit range", "2147483647\n2147483648\n99999999999\n", {2147483647}},
      {"1 or less", "-2147483648\n0\n1\n-5\n2\n", {2}},
      {"duplicates stay", "5\n5\n", {5, 5}},
      {"ill-formed byte in a line", "501\n5\xff" "0\n812\n", both},
      {"ill-formed sequence before a line break", "501\n5\xe2\x80\n812\n", both},
      {"truncated sequence ending a line", "\xf0\x9f\x98\n501\n812", both},
      {"truncated sequence ending the file", "501\n812\n\xe2\x82", both},
      {"overlong digit is no digit", "5\xc0\xb0\n501\n812", both},
      {"overlong three- and four-byte digits are no digits",
       "\xe0\x80\xb5\xe0\x80\xb5\xe0\x80\xb5\n\xf0\x80\x80\xb5\xf0\x80\x80\xb5\xf0\x80\x80\xb5\n501\n812", both},
      {"byte-order mark on the first line", "\xef\xbb\xbf" "7\n501\n812\n", both},
      {"U+FEFF not trimmed", "501\n7\xef\xbb\xbf\n812", both},
      {"U+200B not trimmed", "\xe2\x80\x8b" "7\n501\n812", both},
      {"U+FFFD not trimmed", "\xef\xbf\xbd" "7\n501\n812", both},
      {"other control characters not trimmed", "\x1f" "7\n501\n7\x7f\n812", both},
      {"digits of other scripts", "\xd9\xa5\n\xef\xbc\x95\n\xe0\xa5\xa9\n501\n812", both},
      {"nothing", "", {}},
      {"only breaks and blanks", "\r\r\n\n \t\n", {}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(parseBytes(test.bytes), test.pids) << test.name;
  }
}

TEST(ParseHandoverPids, StaysLinearOnALargeFile) {
  // A quadratic reader would take minutes here; the bound is only meant to catch that.
  std::string bytes;
  // Each turn adds a line with a pid and a line of blanks and an ill-formed byte that yields none.
  // Counting starts at 2 because 1 is skipped by the parser, so the last pid is 199999 + 2 =
  // 200001.
  for (int i = 0; i < 200000; ++i) bytes += std::to_string(i + 2) + "\r\n \xe2\x80\x80\xff\n";
  auto start = std::chrono::steady_clock::now();
  Pids pids = parseBytes(bytes);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(pids.size(), 200000u);
  EXPECT_EQ(pids.back(), 200001);
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(FormatHandoverPids, WritesShortestDecimalsEachEndedByLf) {
  std::string text = formatHandoverPids({501, 812});
  EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()),
            (std::vector<std::uint8_t>{0x35, 0x30, 0x31, 0x0A, 0x38, 0x31, 0x32, 0x0A}));
  // The formatter does not filter: it writes the negative number, although the parser would skip
  // it when reading the text back.
  EXPECT_EQ(formatHandoverPids({2147483647, -2147483647 - 1, 7}), "2147483647\n-2147483648\n7\n");
  // The empty list still formats as one LF, but a save never writes that text: it removes the file
  // instead.
  EXPECT_EQ(formatHandoverPids({}), "\n");
  EXPECT_EQ(parseBytes(formatHandoverPids({9, 2147483647, 9})), (Pids{9, 2147483647, 9}));
}

TEST(RemovingPid, DropsEveryOccurrenceAndKeepsTheOrder) {
  EXPECT_EQ(removingPid({7, 5, 9, 5, 3}, 5), (Pids{7, 9, 3}));
  // Removing the only pid leaves an empty list, the case in which a save deletes the file.
  EXPECT_EQ(removingPid({5, 5}, 5), Pids{});
  EXPECT_EQ(removingPid({7, 9}, 5), (Pids{7, 9}));
}

// GoogleTest builds a new fixture for each test, so the recorded calls, the injected failures and
// the log do not carry over from one test to the next.
class HandoverFile : public testing::Test {
 protected:
  bool save(const Pids& pids) { return saveHandoverPids(pids, files, processes, log); }
  // Runs after the test body even when an ASSERT has ended it early, so descriptors leaked on
  // failing paths show as well.
  void TearDown() override { EXPECT_EQ(files.openDescriptorCount(), 0u) << "a descriptor was left open"; }

  FakeFiles files;
  fakes::FakeProcesses processes;
  fakes::FakeLog log;
};

TEST_F(HandoverFile, LivesInTheApplicationSupportFolder) {
  EXPECT_EQ(handoverFileURL(files), markFile());
  // With several support folders the first one decides the path.
  files.applicationSupport = std::vector<std::string>{"/first", "/second"};
  EXPECT_EQ(handoverFileURL(files), "/first/com.ostrane.Kavelin.Mac/GuardHandover");
}

TEST_F(HandoverFile, WithoutApplicationSupportReadsNothingAndSavesNothing) {
  // The file lies in the usual place to show that nothing falls back to it once the support folder
  // is unknown.
  testing_support::writeFile(markFile(), "501\n");
  files.applicationSupport = std::vector<std::string>{};
  EXPECT_EQ(handoverFileURL(files), std::nullopt);
  EXPECT_EQ(loadHandoverPids(files), Pids{});
  EXPECT_FALSE(save({812}));
  EXPECT_FALSE(save({}));
  EXPECT_EQ(testing_support::readText(markFile()), "501\n");
  EXPECT_TRUE(log.lines.empty());
  // The four calls above each ask for the support folder once and stop there, without touching a
  // file.
  EXPECT_EQ(files.callKinds(), (std::vector<Call>{Call::applicationSupportDirectories, Call::applicationSupportDirectories,
                                                  Call::applicationSupportDirectories, Call::applicationSupportDirectories}));
}

TEST_F(HandoverFile, LoadsWhatTheFileLists) {
  EXPECT_EQ(loadHandoverPids(files), Pids{}) << "no file";
  // The byte-order mark spoils the line with 3, so only the lines around it count.
  testing_support::writeFile(markFile(), "501\r\n\xef\xbb\xbf" "3\n812");
  EXPECT_EQ(loadHandoverPids(files), (Pids{501, 812}));
  std::filesystem::remove(markFile());
  // A folder under the file's name exists but cannot be read as a file; loading gives the same
  // empty list as for a missing file.
  std::filesystem::create_directories(markFile());
  EXPECT_EQ(loadHandoverPids(files), Pids{}) << "unreadable";
}

TEST_F(HandoverFile, SaveWritesTheExactBytesAndMakesTheFolder) {
  // The pid decides the name of the temporary file, which the leftover file further down must
  // share.
  processes.pid = 812;
  ASSERT_FALSE(testing_support::fileExists(marksFolder()));
  EXPECT_TRUE(save({501, 812}));
  EXPECT_EQ(testing_support::readFile(markFile()),
            (std::vector<std::uint8_t>{0x35, 0x30, 0x31, 0x0A, 0x38, 0x31, 0x32, 0x0A}));
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"GuardHandover"});
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(loadHandoverPids(files), (Pids{501, 812}));

  // A temporary file left by an earlier guard with the same pid is overwritten, not appended to.
  testing_support::writeFile(temporaryFile(812), std::string(100, 'x'));
  EXPECT_TRUE(save({9}));
  // The leftover holds 100 bytes and the new list 2, so without truncation 98 old characters would
  // follow the list.
  EXPECT_EQ(testing_support::readText(markFile()), "9\n");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"GuardHandover"});
}

TEST_F(HandoverFile, SaveFollowsTheReplacementStepsInOrder) {
  processes.pid = 812;
  testing_support::writeFile(markFile(), "501\n");
  // The owner and group are noted before the save, because the rename puts a different file under
  // this name.
  struct stat old {};
  ASSERT_EQ(::stat(markFile().c_str(), &old), 0);
  ASSERT_TRUE(save({501, 812}));
  const std::vector<FakeFiles::Record>& calls = files.calls;
  // The temporary file is written, flushed and closed before the rename, so the name never leads
  // to unfinished contents. The folder is then opened and flushed to make the rename itself
  // durable. The check is an ASSERT because the indexes below rely on this exact sequence.
  ASSERT_EQ(files.callKinds(),
            (std::vector<Call>{Call::applicationSupportDirectories, Call::createDirectory, Call::stat, Call::open,
                               Call::fchown, Call::write, Call::fsync, Call::close, Call::rename, Call::open,
                               Call::fsync, Call::close}));
  EXPECT_EQ(calls[1].path, marksFolder());
  EXPECT_EQ(calls[2].path, markFile());
  EXPECT_EQ(calls[3].path, temporaryFile(812));
  // O_TRUNC empties a leftover with the same pid, and O_NOFOLLOW makes the open fail if the name
  // is a symbolic link.
  EXPECT_EQ(calls[3].flags, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_EQ(calls[3].mode, 0600u);
  EXPECT_EQ(calls[4].path, temporaryFile(812));
  EXPECT_EQ(calls[4].owner, old.st_uid);
  EXPECT_EQ(calls[4].group, old.st_gid);
  EXPECT_EQ(calls[5].path, temporaryFile(812));
  EXPECT_EQ(calls[5].data, "501\n812\n");
  EXPECT_EQ(calls[6].path, temporaryFile(812));
  EXPECT_EQ(calls[7].path, temporaryFile(812));
  EXPECT_EQ(calls[8].path, temporaryFile(812));
  EXPECT_EQ(calls[8].target, markFile());
  EXPECT_EQ(calls[9].path, marksFolder());
  EXPECT_EQ(calls[9].flags, O_RDONLY);
  EXPECT_EQ(calls[10].path, marksFolder());
  EXPECT_EQ(calls[11].path, marksFolder());
}

TEST_F(HandoverFile, SavedFileHasMode0600BeforeTheMaskAndStaysTheOwners) {
  // 0600 before the umask; under a umask that takes the owner's bits too (0777) the owner
  // keeps them, or the user's other guards could not read the marks.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    // Folder and file must both be created under the mask being tested, so nothing of the previous
    // round may remain.
    std::filesystem::remove_all(marksFolder());
    // The umask belongs to the whole process. The previous one is put back before the ASSERT,
    // which could otherwise leave the test with the mask still set.
    mode_t previous = ::umask(mask);
    bool saved = save({501});
    ::umask(previous);
    ASSERT_TRUE(saved);
    EXPECT_EQ(fileMode(markFile()), 0600u) << "umask " << std::oct << mask;
    // Only the owner's bits are compared, as the others may differ with the mask.
    EXPECT_EQ(fileMode(marksFolder()) & 0700, 0700u) << "umask " << std::oct << mask;
  }
}

TEST_F(HandoverFile, PlainFileInPlaceOfTheFolderStopsTheSave) {
  testing_support::writeFile(marksFolder(), "not a folder");
  EXPECT_FALSE(save({501}));
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with position 0 can only match at the start, so this tests for the prefix. The
  // description after it comes from the system and is only required to be there.
  EXPECT_EQ(log.lines[0].rfind(kFolderMessage, 0), 0u) << log.lines[0];
  EXPECT_GT(log.lines[0].size(), kFolderMessage.size()) << "the description is missing";
  EXPECT_EQ(testing_support::readText(marksFolder()), "not a folder");
  // The save must stop at the folder step, before a temporary file is opened.
  for (Call call : files.callKinds()) EXPECT_NE(call, Call::open);
}

TEST_F(HandoverFile, FolderMessageCarriesTheDescription) {
  files.failCreateDirectory("ディスクがいっぱいです");
  EXPECT_FALSE(save({501}));
  EXPECT_EQ(log.lines, std::vector<std::string>{kFolderMessage + "ディスクがいっぱいです"});
}

TEST_F(HandoverFile, EmptyListRemovesTheFile) {
  testing_support::writeFile(markFile(), "5\n5\n");
  // Runs the whole path of load, remove and save: {5, 5} without 5 is empty, and the save then
  // deletes the file.
  Pids pids = loadHandoverPids(files);
  ASSERT_EQ(pids, (Pids{5, 5}));
  EXPECT_TRUE(save(removingPid(pids, 5)));
  EXPECT_FALSE(testing_support::fileExists(markFile()));
  EXPECT_TRUE(folderEntries().empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(HandoverFile, EmptyListWithoutAFileChangesNothing) {
  EXPECT_TRUE(save({}));
  EXPECT_FALSE(testing_support::fileExists(marksFolder())) << "no folder is made for an empty list";
  // Removing a path below a plain file fails with ENOTDIR, not ENOENT; that too must count as
  // nothing to remove.
  testing_support::writeFile(marksFolder(), "plain");
  EXPECT_TRUE(save({})) << "a plain file in place of the folder: there is no mark file either";
  EXPECT_EQ(testing_support::readText(marksFolder()), "plain");
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(HandoverFile, EmptyListIsNoSuccessWhenTheFileStays) {
  const struct {
    int error;
    bool saved;
  } cases[] = {{EIO, false}, {EACCES, false}, {EBUSY, false}, {ENOENT, true}};
  // ENOENT is the one success, since the file is gone as wanted. Any other error leaves marks in
  // place, so the save reports false and logs the number.
  for (const auto& test : cases) {
    testing_support::writeFile(markFile(), "501\n");
    FakeFiles failing;
    fakes::FakeLog failingLog;
    failing.failCall(Call::unlink, 1, test.error);
    EXPECT_EQ(saveHandoverPids({}, failing, processes, failingLog), test.saved) << test.error;
    if (test.saved) {
      EXPECT_TRUE(failingLog.lines.empty());
    } else {
      EXPECT_EQ(failingLog.lines, std::vector<std::string>{kWriteMessage + std::to_string(test.error)});
    }
    // The injected error takes the place of the real removal, so the file is still there even in
    // the ENOENT row.
    EXPECT_EQ(testing_support::readText(markFile()), "501\n");
  }
}

TEST_F(HandoverFile, ReadTellsAnUnreadableFileFromAMissingOne) {
  EXPECT_EQ(readHandoverPids(files), Pids{});
  std::filesystem::create_directories(marksFolder());
  // A FIFO exists but holds no list, and a plain blocking open for reading would wait for a
  // writer. readHandoverPids must return none for it, whereas a missing file gives an empty list;
  // loadHandoverPids gives an empty list for both.
  ASSERT_EQ(::mkfifo(markFile().c_str(), 0600), 0);
  EXPECT_EQ(readHandoverPids(files), std::nullopt);
  EXPECT_EQ(loadHandoverPids(files), Pids{});
}

// The rewrite after a handover: the file read again under the lock, or the first read.
TEST(ConsumeHandoverMark, KeepsWhatOthersWroteAndNeverEmptiesAnUnreadableFile) {
  const struct {
    const char* name;
    std::optional<std::string> onDisk;  // none: no file
    bool rereadFails;
    // Matters only when the second read fails. In the first row it lacks 900, yet 900 survives
    // because the file on disk is used.
    Pids firstRead;
    std::optional<std::string> after;  // none: no file
  } cases[] = {
      {"marks added since the first read are kept", "501\n812\n900\n", false, {501, 812}, "501\n900\n"},
      {"every occurrence goes", "812\n501\n812\n", false, {812}, "501\n"},
      {"the last mark removes the file", "812\n", false, {812}, std::nullopt},
      {"a file gone since the first read stays gone", std::nullopt, false, {812, 501}, std::nullopt},
      {"an unreadable file: the first read is saved", "garbage", true, {501, 812}, "501\n"},
      {"an unreadable file is not emptied", "garbage", true, {812}, "garbage"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove_all(marksFolder());
    if (test.onDisk) testing_support::writeFile(markFile(), *test.onDisk);
    FakeFiles files;
    fakes::FakeProcesses processes;
    fakes::FakeLog log;
    // Only the first readFile fails, which is the read under the lock, so the first read has to
    // serve. {501, 812} without 812 leaves 501 to save; {812} leaves nothing, and the file is then
    // kept instead of removed.
    if (test.rereadFails) files.failCall(Call::readFile, 1, EIO);
    consumeHandoverMark(812, test.firstRead, files, processes, log);
    if (test.after) {
      EXPECT_EQ(testing_support::readText(markFile()), *test.after);
    } else {
      EXPECT_FALSE(testing_support::fileExists(markFile()));
    }
    EXPECT_TRUE(log.lines.empty());
    // These tests do not use the fixture, so the descriptors are checked here for each row.
    EXPECT_EQ(files.openDescriptorCount(), 0u);
  }
}

// Guards ending together queue for the lock, each replacing the file in its turn: a queue
// that moves is waited for past the first lock wait, so that no guard writes over the
// marks of the one ahead of it.
TEST(ConsumeHandoverMark, WaitsPastOneLockWaitWhileTheQueueAheadMoves) {
  testing_support::writeFile(markFile(), "812\n600\n");
  platform::UniqueFd holder(::open(platform::lockPathFor(markFile()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(holder);
  // An flock lock belongs to the open file description, so this one shuts out a descriptor opened
  // separately, even within the same process.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  // The guards ahead: one replacement every 400 ms, the last adding a mark, then the lock
  // is free, 2.8 s on: past one lock wait.
  const auto stepAhead = std::chrono::milliseconds(400);
  std::thread queue([&] {
    for (int turn = 1; turn <= 7; ++turn) {
      std::this_thread::sleep_for(stepAhead);
      // Each turn writes a separate file and renames it over the mark, so the waiting call sees
      // the file replaced, as a real save would do it.
      std::string temporary = markFile() + ".ahead";
      testing_support::writeFile(temporary, turn < 7 ? "812\n600\n" : "812\n600\n777\n");
      std::filesystem::rename(temporary, markFile());
    }
    // Closing the descriptor releases the lock and lets the waiting call go on.
    holder.reset();
  });
  FakeFiles files;
  fakes::FakeProcesses processes;
  fakes::FakeLog log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(consumeHandoverMark(812, {812, 600}, files, processes, log));
  auto waited = std::chrono::steady_clock::now() - start;
  // The thread uses holder by reference, so it must end before that variable goes out of scope.
  queue.join();
  // The first read passed in has no 777, so its presence here shows that the file was read again
  // after the wait.
  EXPECT_EQ(testing_support::readText(markFile()), "600\n777\n");
  EXPECT_GE(waited, platform::kLockWait);
  EXPECT_TRUE(log.lines.empty());
}

// What a save must end in when the given call fails.
struct Expected {
  bool saved;
  std::string message;  // empty: none
};

// Gives the result a save must have for the call that failed. Up to and including the rename, a
// failed step means that the new list is not in place, apart from the stat, fchown and close
// calls, which are tolerated. After the rename the list is in place, so a fault in opening or
// flushing the folder still counts as saved.
Expected expectedAfterFailure(const FakeFiles::Record& failed, int error, pid_t pid) {
  std::string writeFailed = kWriteMessage + std::to_string(error);
  switch (failed.call) {
    case Call::applicationSupportDirectories:
      return {false, ""};
    case Call::createDirectory:
      return {false, kFolderMessage + std::strerror(error)};
    case Call::open:
      if (failed.path == temporaryFile(pid)) return {false, writeFailed};
      return {true, ""};  // the folder, after the rename
    case Call::write:
    case Call::rename:
      return {false, writeFailed};
    case Call::fsync:
      if (failed.path == temporaryFile(pid)) return {false, writeFailed};
      return {true, ""};
    case Call::close:
    case Call::stat:    // the old file's owner is then not known: the new one is the saver's
    case Call::fchown:  // ignored: a saver that may not give the file away keeps it
      return {true, ""};
    default:
      // Reached if the first fault hits a call that is not listed, such as an unlink, which a save
      // of a non-empty list makes only to clean up after another failure.
      ADD_FAILURE() << "a save made an unexpected call";
      return {false, ""};
  }
}

// Fails the first call of a save, then the second, and so on until a save runs through
// without meeting a fault; after each, the file holds the old list or the new one in full,
// as the result says, and nothing else is left in the folder.
void sweepFailures(const std::optional<std::string>& oldContents) {
  constexpr int kInjectedError = EDQUOT;
  constexpr pid_t kPid = 812;
  const Pids newPids = {812, 77};
  const std::string newContents = "812\n77\n";

  // Has no end condition because the number of calls is not fixed here; the pass without a fault
  // returns. Replacing a file takes 12 calls, so pass 13 is the last in that case.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    std::filesystem::remove_all(marksFolder());
    if (oldContents) testing_support::writeFile(markFile(), *oldContents);

    FakeFiles files;
    fakes::FakeProcesses processes;
    fakes::FakeLog log;
    processes.pid = kPid;
    files.failCall(nth, kInjectedError);
    // A reader looking at any moment sees the old file or the new one, never a partial one.
    files.beforeCall = [&](const FakeFiles::Record&) {
      if (!testing_support::fileExists(markFile())) {
        // The file may be missing only if there was none to begin with.
        EXPECT_FALSE(oldContents) << "the file went missing during the save";
      } else {
        std::string now = testing_support::readText(markFile());
        // An empty optional equals no string, so without old contents only the new list passes.
        EXPECT_TRUE(now == newContents || now == oldContents) << now;
      }
    };
    bool saved = saveHandoverPids(newPids, files, processes, log);
    files.beforeCall = nullptr;

    EXPECT_EQ(files.openDescriptorCount(), 0u);
    std::vector<std::string> entries = folderEntries();
    // The one entry allowed is the mark file itself; after a failed first save there is none.
    EXPECT_LE(entries.size(), 1u) << "a temporary file was left behind";
    if (saved) {
      EXPECT_EQ(testing_support::readText(markFile()), newContents);
    } else if (oldContents) {
      EXPECT_EQ(testing_support::readText(markFile()), *oldContents);
    } else {
      EXPECT_FALSE(testing_support::fileExists(markFile()));
    }

    if (files.injectedCount() == 0) {
      EXPECT_TRUE(saved);
      EXPECT_TRUE(log.lines.empty());
      // On the last pass nth must be exactly one past the calls made; a larger number would mean
      // that some call never had its turn to fail.
      EXPECT_EQ(static_cast<std::size_t>(nth), files.calls.size() + 1) << "the sweep skipped a call";
      return;
    }
    const FakeFiles::Record* failed = nullptr;
    for (const FakeFiles::Record& record : files.calls) {
      // A fault was injected on this pass, so the loop finds a record and the pointer is set
      // before it is used below.
      if (record.injected) failed = &record;
    }
    Expected expected = expectedAfterFailure(*failed, kInjectedError, kPid);
    EXPECT_EQ(saved, expected.saved);
    if (expected.message.empty()) {
      // The streamed front() is evaluated only if the expectation fails, and then there is a line
      // to show.
      EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    } else {
      EXPECT_EQ(log.lines, std::vector<std::string>{expected.message});
    }
    bool renamed = false;
    bool unlinked = false;
    for (const FakeFiles::Record& record : files.calls) {
      renamed = renamed || record.call == Call::rename;
      unlinked = unlinked || record.call == Call::unlink;
    }
    if (failed->call == Call::open && failed->path == temporaryFile(kPid)) {
      EXPECT_FALSE(unlinked) << "nothing may be removed when the temporary file was not opened";
    }
    // Flushing the temporary file counts as part of writing it: a rename after either failure
    // could put incomplete contents under the mark's name.
    if (failed->call == Call::write || (failed->call == Call::fsync && failed->path == temporaryFile(kPid))) {
      EXPECT_FALSE(renamed) << "renamed although the contents were not written";
    }
    // Ends the loop if a fault is injected on every pass, which would otherwise run forever.
    ASSERT_LT(nth, 100) << "the sweep does not end";
  }
}

TEST(HandoverSaveFaults, EveryFailingCallLeavesOldOrNewContents) {
  {
    SCOPED_TRACE("replacing a file");
    sweepFailures("501\n812\n");
  }
  {
    SCOPED_TRACE("no folder yet");
    // Without old contents a failed save must leave no mark file at all, not an empty one.
    sweepFailures(std::nullopt);
  }
}

TEST(HandoverSaveFaults, ShortWriteIsNotRetriedAndLeavesTheOldFile) {
  // The list 812, 77 takes 7 bytes, so the write falls short by one byte, by the whole list and by
  // more than it holds.
  for (std::size_t by : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    SCOPED_TRACE("short by " + std::to_string(by));
    testing_support::writeFile(markFile(), "501\n812\n");
    FakeFiles files;
    fakes::FakeProcesses processes;
    fakes::FakeLog log;
    files.shortenWrite(1, by);
    EXPECT_FALSE(saveHandoverPids({812, 77}, files, processes, log));
    EXPECT_EQ(testing_support::readText(markFile()), "501\n812\n");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"GuardHandover"});
    ASSERT_EQ(log.lines.size(), 1u);
    ASSERT_EQ(log.lines[0].rfind(kWriteMessage, 0), 0u) << log.lines[0];
    std::string error = log.lines[0].substr(kWriteMessage.size());
    EXPECT_FALSE(error.empty());
    // A short write sets no errno of its own, so only the form of the number is checked, not its
    // value.
    EXPECT_EQ(error.find_first_not_of("-0123456789"), std::string::npos) << error;
    // One write, still flushed and closed, then the temporary file goes; no rename.
    EXPECT_EQ(files.callKinds(),
              (std::vector<Call>{Call::applicationSupportDirectories, Call::createDirectory, Call::stat, Call::open,
                                 Call::fchown, Call::write, Call::fsync, Call::close, Call::unlink}));
    // No pid is set in this test, so the name carries the fake's default of 50.
    EXPECT_EQ(files.calls.back().path, temporaryFile(50));
  }
}

TEST(HandoverSaveFaults, TwoGuardsSavingAtOnceUseTheirOwnTemporaryFiles) {
  testing_support::writeFile(markFile(), "501\n812\n813\n");
  FakeFiles firstFiles;
  FakeFiles secondFiles;
  fakes::FakeProcesses first;
  fakes::FakeProcesses second;
  fakes::FakeLog log;
  first.pid = 812;
  second.pid = 813;

  // The second guard saves in full while the first has written its temporary file but not yet renamed it.
  bool secondSaved = false;
  // The hook runs the second save inside the first one's rename step, which fixes the interleaving
  // without threads. It hangs on firstFiles only, so the second save's own calls do not enter it
  // again.
  firstFiles.beforeCall = [&](const FakeFiles::Record& record) {
    if (record.call != Call::rename || secondSaved) return;
    secondSaved = saveHandoverPids({501, 812}, secondFiles, second, log);
    EXPECT_EQ(testing_support::readText(temporaryFile(812)), "501\n813\n") << "the first guard's file was touched";
  };
  EXPECT_TRUE(saveHandoverPids({501, 813}, firstFiles, first, log));
  EXPECT_TRUE(secondSaved);

  std::vector<std::string> firstOpened;
  std::vector<std::string> secondOpened;
  for (const FakeFiles::Record& record : firstFiles.calls) {
    // The folder is opened with O_RDONLY for its flush; leaving that out keeps just the temporary
    // files opened for writing.
    if (record.call == Call::open && record.flags != O_RDONLY) firstOpened.push_back(record.path);
  }
  for (const FakeFiles::Record& record : secondFiles.calls) {
    if (record.call == Call::open && record.flags != O_RDONLY) secondOpened.push_back(record.path);
  }
  EXPECT_EQ(firstOpened, std::vector<std::string>{temporaryFile(812)});
  EXPECT_EQ(secondOpened, std::vector<std::string>{temporaryFile(813)});
  // The second guard's list 501, 812 was in place first and is then replaced by 501, 813. A plain
  // save merges nothing; keeping the marks of others is the work of consumeHandoverMark.
  EXPECT_EQ(testing_support::readText(markFile()), "501\n813\n") << "the last rename wins";
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"GuardHandover"});
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace kavelin
