/*
 * Tests how files are read, folders made and files replaced, on real files below the test's own
 * root. A replacement writes a temporary file next to the target and renames it over the target,
 * so the tests look at the target, at the temporary's path and at the recorded calls. FakeFiles
 * does the real work while it records each call, and can make a chosen call fail with a given
 * errno. The number 812 goes both into the options and into temporaryPathFor, so that test and
 * code mean the same temporary. The umask belongs to the whole process, so tests that change it
 * put it back.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/fake_files.h"
#include "testing/temp_home.h"

namespace platform {
namespace {

using fakes::FakeFiles;
using Call = FakeFiles::Call;

std::string inRoot(const std::string& name) { return testing_support::testRoot() + "/" + name; }

// A view and not a copy. A string made in the call, as in bytesOf("new\n"), lives only to the end
// of that full expression, so the result may be passed on but not stored.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ReadFile, TellsContentsMissingAndUnreadableApart) {
  testing_support::writeFile(inRoot("plain"), std::string("abc"));
  testing_support::writeFile(inRoot("empty"), std::string());
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(inRoot("fifo").c_str(), 0600), 0);
  // A link to a device that never ends: a reader that went by reading until the end would not
  // return.
  ASSERT_EQ(::symlink("/dev/zero", inRoot("zero").c_str()), 0);
  std::filesystem::create_directory(inRoot("folder"));
  // The names serve as file names and as labels in the table below. ftruncate gives the files
  // their size without writing that many bytes.
  for (auto [name, size] : {std::pair{"at the bound", kMaxFileSize}, std::pair{"past the bound", kMaxFileSize + 1}}) {
    int descriptor = ::open(inRoot(name).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(size)), 0);
    ::close(descriptor);
  }
  // Missing and unreadable are separate answers: a path that leads through a plain file counts as
  // missing, while something that is there but is no regular file, or is one byte too long, is
  // unreadable. The size is 0 wherever there are no contents.
  const struct {
    const char* name;
    FileStatus status;
    std::size_t size;
  } cases[] = {
      {"plain", FileStatus::contents, 3},
      {"empty", FileStatus::contents, 0},
      {"at the bound", FileStatus::contents, kMaxFileSize},
      {"nothing there", FileStatus::missing, 0},
      {"plain/below a file", FileStatus::missing, 0},  // ENOTDIR
      {"fifo", FileStatus::unreadable, 0},             // and opening it did not block
      {"zero", FileStatus::unreadable, 0},
      {"folder", FileStatus::unreadable, 0},
      {"past the bound", FileStatus::unreadable, 0},
  };
  std::unique_ptr<Files> files = makeSystemFiles();
  for (const auto& test : cases) {
    FileContents contents = files->readFile(inRoot(test.name));
    EXPECT_EQ(contents.status, test.status) << test.name;
    EXPECT_EQ(contents.bytes.size(), test.size) << test.name;
  }
  // contentsAtPath gives the same bytes but folds both failures into nullopt.
  EXPECT_EQ(files->contentsAtPath(inRoot("plain")), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(files->contentsAtPath(inRoot("fifo")), std::nullopt);
  EXPECT_EQ(files->contentsAtPath(inRoot("nothing there")), std::nullopt);
}

TEST(ProcessUmask, ReadsTheMaskWithoutSettingIt) {
  // umask returns the old mask only by setting a new one, so this call fetches the mask to restore
  // at the end.
  const mode_t original = ::umask(022);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    ::umask(mask);
    EXPECT_EQ(processUmask(), mask);
    // umask returns the mask that was in force, so this shows that processUmask left it alone.
    EXPECT_EQ(::umask(mask), mask);
  }
  ::umask(original);
}

TEST(CreateDirectory, AFailureSetsErrno) {
  testing_support::writeFile(inRoot("plain"), std::string("x"));
  std::unique_ptr<Files> files = makeSystemFiles();
  // The first path is itself a plain file, the second leads through one. Both must give ENOTDIR,
  // although mkdir on an existing name reports EEXIST.
  for (const char* path : {"plain", "plain/below"}) {
    std::string description;
    // Cleared so that an errno left by an earlier call cannot pass for this one.
    errno = 0;
    EXPECT_FALSE(files->createDirectory(inRoot(path), description)) << path;
    EXPECT_EQ(errno, ENOTDIR) << path;
    EXPECT_EQ(description, std::strerror(ENOTDIR)) << path;
  }
}

TEST(ReplaceFileAtomically, NeverWritesThroughALinkAtTheTemporaryName) {
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "plain");
    const std::string target = inRoot("target");
    const std::string outside = inRoot("outside");
    testing_support::writeFile(target, std::string("old\n"));
    testing_support::writeFile(outside, std::string("outside\n"));
    // The plain round can leave its link behind, and symlink fails on a name that is taken. remove
    // takes away the link, not the file it points to.
    std::filesystem::remove(temporaryPathFor(target, 812));
    ASSERT_EQ(::symlink(outside.c_str(), temporaryPathFor(target, 812).c_str()), 0);

    FakeFiles files;
    ReplaceOptions options{0600, FileMode::beforeUmask, 812};
    options.exclusive = exclusive;
    ReplaceResult result = replaceFileAtomically(files, target, bytesOf("new\n"), options);

    EXPECT_EQ(testing_support::readText(outside), "outside\n");
    struct stat status {};
    // lstat does not follow links, so a target that had itself become a link would be seen.
    ASSERT_EQ(::lstat(target.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Plainly, the link stops the write; exclusively, it is removed as a stale file first.
    EXPECT_EQ(result.replaced, exclusive);
    // O_NOFOLLOW makes open fail with ELOOP on a link. In the exclusive round the link has been
    // unlinked before the open.
    EXPECT_EQ(result.error, exclusive ? 0 : ELOOP);
    EXPECT_EQ(testing_support::readText(target), exclusive ? "new\n" : "old\n");
    for (const FakeFiles::Record& record : files.calls) {
      if (record.call != Call::open || record.path != temporaryPathFor(target, 812)) continue;
      // O_NOFOLLOW is needed in both modes; O_EXCL is added only in the exclusive one, where an
      // existing name makes the open fail.
      EXPECT_EQ(record.flags, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0));
    }
    EXPECT_EQ(files.openDescriptorCount(), 0u);
  }
}

TEST(ReplaceFileAtomically, KeepsTheReplacedFilesOwnerAndGroup) {
  const std::string target = inRoot("target");
  testing_support::writeFile(target, std::string("old\n"));
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Root can give a file away and must; any other process keeps the file its own.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Ids other than root's own, so that a new file simply left to its writer would be noticed.
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  }

  FakeFiles files;
  ASSERT_TRUE(replaceFileAtomically(files, target, bytesOf("new\n"), {0640, FileMode::exact, 812}).replaced);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, root ? 4321u : before.st_uid);
  EXPECT_EQ(after.st_gid, root ? 4322u : before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  // A refused fchown does not stop the write.
  FakeFiles refusing;
  // The first fchown fails with EPERM, as it does for a process that may not give files away.
  refusing.failCall(Call::fchown, 1, EPERM);
  EXPECT_TRUE(replaceFileAtomically(refusing, target, bytesOf("newer\n"), {0640, FileMode::exact, 812}).replaced);
  EXPECT_EQ(testing_support::readText(target), "newer\n");

  // A new file is the writer's: there is no owner to keep.
  FakeFiles fresh;
  ASSERT_TRUE(replaceFileAtomically(fresh, inRoot("fresh"), bytesOf("x"), {0600, FileMode::beforeUmask, 812}).replaced);
  for (Call call : fresh.callKinds()) EXPECT_NE(call, Call::fchown);
}

TEST(ReplaceFileAtomically, KeepExistingKeepsTheReplacedFilesBitsAndGivesANewFileTheMode) {
  const std::string target = inRoot("kept");
  testing_support::writeFile(target, std::string("old\n"));
  // The file's 0644 differs from the 0600 in the options, so the result tells which of the two was
  // used.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  FakeFiles files;
  ASSERT_TRUE(replaceFileAtomically(files, target, bytesOf("new\n"), {0600, FileMode::keepExisting, 812}).replaced);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u);

  const std::string fresh = inRoot("fresh-kept");
  // With a mask of 0 nothing is filtered out, so the 0600 below can come only from the options.
  // The result is kept in a variable so that the mask is restored before an ASSERT can leave the
  // test.
  mode_t mask = ::umask(0);
  bool replaced = replaceFileAtomically(files, fresh, bytesOf("x"), {0600, FileMode::keepExisting, 812}).replaced;
  ::umask(mask);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(::stat(fresh.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

// A step of the temporary file that fails leaves the old file as it was and no temporary,
// and its errno is the one reported.
TEST(ReplaceFileAtomically, AFailingStepKeepsTheOldFileAndReportsItsError) {
  // fchmod appears twice because both the exact mode and the kept mode depend on it, each under
  // its own rule.
  const struct {
    const char* name;
    Call call;
    FileMode modeRule;
  } cases[] = {
      {"setting the exact mode", Call::fchmod, FileMode::exact},
      {"keeping the old mode", Call::fchmod, FileMode::keepExisting},
      {"writing", Call::write, FileMode::beforeUmask},
      {"flushing", Call::fsync, FileMode::beforeUmask},
      {"renaming", Call::rename, FileMode::beforeUmask},
  };
  const std::string target = inRoot("target");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    testing_support::writeFile(target, std::string("old\n"));
    FakeFiles files;
    files.failCall(test.call, 1, EDQUOT);
    ReplaceResult result = replaceFileAtomically(files, target, bytesOf("new\n"), {0600, test.modeRule, 812});
    EXPECT_FALSE(result.replaced);
    EXPECT_EQ(result.error, EDQUOT);
    // Proves that the step was reached and failed by the injected error, and that the failing call
    // was not made to fail twice.
    EXPECT_EQ(files.injectedCount(), 1);
    EXPECT_EQ(testing_support::readText(target), "old\n");
    EXPECT_FALSE(testing_support::fileExists(temporaryPathFor(target, 812)));
    EXPECT_EQ(files.openDescriptorCount(), 0u);
  }
}

TEST(ReplaceFileAtomically, NewFilesAndFoldersStayTheOwnersUnderAnyUmask) {
  // 0377 and 0777 take rights from the owner too, which would lock the program out of its own
  // files and folders.
  for (mode_t mask : {mode_t{022}, mode_t{0377}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const std::string folder = inRoot("made/below");
    std::filesystem::remove_all(inRoot("made"));
    FakeFiles files;
    std::string description;
    // The mask is in force only for the three calls below. The checks wait until it is restored,
    // as a failed ASSERT would leave the test with the mask still set.
    mode_t previous = ::umask(mask);
    bool made = files.createDirectory(folder, description);
    ReplaceResult masked = replaceFileAtomically(files, folder + "/masked", bytesOf("x"), {0644, FileMode::beforeUmask, 812});
    ReplaceResult kept = replaceFileAtomically(files, folder + "/kept", bytesOf("x"), {0600, FileMode::keepExisting, 812});
    ::umask(previous);
    ASSERT_TRUE(made) << description;
    ASSERT_TRUE(masked.replaced && kept.replaced);
    struct stat status {};
    for (const std::string& path : {inRoot("made"), folder}) {
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      // The owner's bits are added back after masking: 022 gives 0755, while 0377 leaves 0400 and
      // so gives 0700. The parent made on the way is held to the same rule.
      EXPECT_EQ(status.st_mode & 07777, (0777 & ~mask) | 0700) << path;
    }
    ASSERT_EQ(::stat((folder + "/masked").c_str(), &status), 0);
    // For a mask of 022 this is 0644; for 0377 it is 0400 with 0600 added, so 0600.
    EXPECT_EQ(status.st_mode & 07777, (0644 & ~mask) | 0600);
    ASSERT_EQ(::stat((folder + "/kept").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

TEST(ReplaceFileAtomically, WritesNothingThatNoReaderWouldTake) {
  const std::string target = inRoot("bounded");
  testing_support::writeFile(target, std::string("old\n"));
  std::vector<std::uint8_t> atTheBound(kMaxFileSize, 'x');
  FakeFiles files;
  ReplaceResult result = replaceFileAtomically(files, target, std::span(atTheBound.data(), kMaxFileSize + 0), {0600, FileMode::beforeUmask, 812});
  EXPECT_TRUE(result.replaced);
  EXPECT_EQ(files.readFile(target).status, FileStatus::contents);

  testing_support::writeFile(target, std::string("old\n"));
  // One byte more than the reader accepts. The write has to be refused, or the old contents would
  // be replaced by a file that readFile calls unreadable.
  atTheBound.push_back('x');
  FakeFiles refusing;
  result = replaceFileAtomically(refusing, target, atTheBound, {0600, FileMode::beforeUmask, 812});
  EXPECT_FALSE(result.replaced);
  EXPECT_EQ(result.error, EFBIG);
  EXPECT_TRUE(refusing.calls.empty());  // not even the temporary was made
  EXPECT_EQ(testing_support::readText(target), "old\n");
}

TEST(ReplaceFileAtomically, ExclusiveRemovesAStaleTemporaryFirst) {
  const std::string target = inRoot("target");
  // Longer than the new text, so that old bytes left in the temporary would show up in the target.
  testing_support::writeFile(temporaryPathFor(target, 812), std::string(100, 'x'));
  FakeFiles files;
  ReplaceOptions options{0600, FileMode::beforeUmask, 812};
  options.exclusive = true;
  ASSERT_TRUE(replaceFileAtomically(files, target, bytesOf("new\n"), options).replaced);
  EXPECT_EQ(testing_support::readText(target), "new\n");
  std::vector<Call> kinds = files.callKinds();
  // Guards the indexing below. callKinds and calls are in the same order, so index 1 means the
  // same call in both.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[1], Call::unlink);
  EXPECT_EQ(files.calls[1].path, temporaryPathFor(target, 812));
  EXPECT_EQ(kinds[2], Call::open);
  EXPECT_FALSE(testing_support::fileExists(temporaryPathFor(target, 812)));
}

}  // namespace
}  // namespace platform
