/*
 * Checks where the lock of a file is placed, who owns it and whether it excludes a second holder.
 * canonicalPath reduces the spellings of a path to one, lockPathFor answers with a name in the
 * lock folder or, failing that, beside the file, and FileLock takes the lock. The cases work under
 * the test root and compare with a lock name they build themselves. They change the environment,
 * the umask and file owners, so each has to put back or rebuild what later steps rely on. Two
 * cases need root and are skipped without it.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temp_home.h"

namespace platform {
namespace {

std::string inRoot(const std::string& name) { return testing_support::testRoot() + "/" + name; }
std::string lockFolder() { return inRoot("runtime/kavelin"); }

// The file every case locks, and its lock in the lock folder by the rule.
std::string guarded() { return inRoot("data/file"); }
// Builds the expected path apart from the code under test: each slash becomes %2F and other
// characters stay. With a test root of /tmp/t the name is %2Ftmp%2Ft%2Fdata%2Ffile.lock, a single
// component inside the lock folder.
std::string lockInFolder() {
  std::string name;
  for (char c : guarded()) name += c == '/' ? std::string("%2F") : std::string(1, c);
  return lockFolder() + "/" + name + ".lock";
}

// Uses lstat, so a link is judged itself and not its target. A path that cannot be examined gives
// 0, the same as a file without any bits, so compare the result only with a mode that is not 0.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The rule works on the text alone: empty and "." components and a trailing slash go, while a
// relative path stays relative. Only whole components count, so ".hidden" and "..name" are left as
// they are, and a path that would become empty stays "." or "/".
TEST(CanonicalPath, OneSpellingForEveryWayOfJoiningThePath) {
  const struct {
    const char* path;
    const char* canonical;
  } cases[] = {
      {"/home/ana/.local/share/com.ostrane.Kavelin.Mac/GuardHandover", "/home/ana/.local/share/com.ostrane.Kavelin.Mac/GuardHandover"},
      {"/home/ana/.local/share//com.ostrane.Kavelin.Mac/GuardHandover", "/home/ana/.local/share/com.ostrane.Kavelin.Mac/GuardHandover"},
      {"//home///ana/./data/./file", "/home/ana/data/file"},
      {"/run/user/1000/", "/run/user/1000"},
      {"/a/../b/.", "/a/../b"},  // ".." would need the file system: kept
      {"/./", "/"},
      {"/", "/"},
      {"relative//x/", "relative/x"},
      {"./", "."},
      {".hidden/..name", ".hidden/..name"},
  };
  for (const auto& test : cases) EXPECT_EQ(canonicalPath(test.path), test.canonical) << test.path;
}

TEST(LockPathFor, TheSameLockForAnySpellingOfTheFolders) {
  std::string plain = lockPathFor(guarded());
  EXPECT_EQ(plain, lockInFolder());
  // Here the guarded path is spelled differently; below it is the runtime folder. Two processes
  // that spell either one differently must still meet at one lock.
  EXPECT_EQ(lockPathFor(inRoot("data//./file")), plain);
  ::setenv("XDG_RUNTIME_DIR", (testing_support::testRoot() + "//runtime/./").c_str(), 1);
  EXPECT_EQ(lockPathFor(guarded()), plain);
}

TEST(LockPathFor, BesideTheFileWhenTheLockFolderCannotBeUsed) {
  const struct {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"XDG_RUNTIME_DIR unset", [] { ::unsetenv("XDG_RUNTIME_DIR"); }},
      {"XDG_RUNTIME_DIR relative", [] { ::setenv("XDG_RUNTIME_DIR", "runtime", 1); }},
      {"XDG_RUNTIME_DIR set but missing", [] { ::setenv("XDG_RUNTIME_DIR", inRoot("no-such").c_str(), 1); }},
      {"XDG_RUNTIME_DIR a file", [] {
         testing_support::writeFile(inRoot("plain"), std::string("x"));
         ::setenv("XDG_RUNTIME_DIR", inRoot("plain").c_str(), 1);
       }},
      {"the lock folder a link to another folder", [] {
         std::filesystem::create_directory(inRoot("elsewhere"));
         // symlink fails if the name is taken, so the lock folder must not exist yet. A failed
         // ASSERT leaves only this lambda, and the case then goes on.
         ASSERT_EQ(::symlink(inRoot("elsewhere").c_str(), lockFolder().c_str()), 0);
       }},
      {"the lock folder a file", [] { testing_support::writeFile(lockFolder(), std::string("x")); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Rebuilds the home before each case, so that the environment or the planted file of one case
    // does not decide the next.
    testing_support::tearDownTestHome();
    testing_support::setUpTestHome();
    test.arrange();
    EXPECT_EQ(lockPathFor(guarded()), guarded() + ".lock");
    // Nothing made where the folder would have been, nor through the link.
    EXPECT_FALSE(testing_support::fileExists(inRoot("no-such")));
    // The substr leaves the bare lock name, which would turn up in the link's target if the link
    // had been followed.
    EXPECT_FALSE(testing_support::fileExists(inRoot("elsewhere/" + lockInFolder().substr(lockFolder().size() + 1))));
  }
  // A name past 255 bytes, ".lock" counted, goes beside the file too.
  testing_support::tearDownTestHome();
  testing_support::setUpTestHome();
  const std::size_t nameLength = lockInFolder().size() - lockFolder().size() - 1;  // ".lock" included
  // Each x adds one byte to the lock's name, so this pads it to exactly 255: a name of 40 bytes
  // gets 215 of them. One more x below tips it over.
  const std::string longName = guarded() + std::string(255 - nameLength, 'x');
  ASSERT_EQ(lockPathFor(longName).size() - lockFolder().size() - 1, 255u);  // exactly the limit: in the folder
  EXPECT_EQ(lockPathFor(longName + "x"), longName + "x.lock");
}

TEST(LockPathFor, MendsAFolderOfOursAndMakesANewOneOnly0700) {
  std::filesystem::remove_all(lockFolder());
  // Under this mask a new folder starts with no permission bits at all, so 0700 can only come from
  // setting the mode afterwards. The mask belongs to the whole process and is restored before
  // anything is checked.
  mode_t previous = ::umask(0777);
  std::string made = lockPathFor(guarded());
  ::umask(previous);
  EXPECT_EQ(made, lockInFolder());
  EXPECT_EQ(modeOf(lockFolder()), 0700u);

  ASSERT_EQ(::chmod(lockFolder().c_str(), 0), 0);
  EXPECT_EQ(lockPathFor(guarded()), lockInFolder());
  EXPECT_EQ(modeOf(lockFolder()), 0700u);
}

// Root's runs decide who may use the lock folder and lock files afterwards.
TEST(LockPathFor, RootMakesTheFolderAndLockFilesTheirOwnersAndPassesOverAStrangersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  std::filesystem::remove_all(lockFolder());
  // The runtime folder and the guarded file go to another user, so that anything root leaves as
  // its own shows up in the owner checks.
  ASSERT_EQ(::chown(inRoot("runtime").c_str(), 4321, 4322), 0);
  testing_support::writeFile(guarded(), std::string("x"));
  ASSERT_EQ(::chown(guarded().c_str(), 4321, 4322), 0);
  {
    // The lock is released at the end of this block, yet its file must remain, since its owner and
    // mode are read afterwards.
    FileLock lock(guarded());
    EXPECT_TRUE(lock.held());
  }
  struct stat status {};
  ASSERT_EQ(::stat(lockFolder().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  ASSERT_EQ(::stat(lockInFolder().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 4322u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // A folder not of the runtime folder's owner (an older root run's) is not used.
  ASSERT_EQ(::chown(lockFolder().c_str(), 0, 0), 0);
  EXPECT_EQ(lockPathFor(guarded()), guarded() + ".lock");
}

// Run by the user, a lock file root left in the lock folder cannot be opened: the one beside
// the file is taken instead of none.
TEST(FileLock, PassesOverALockFileItMayNotOpenForTheOneBesideTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing_support::writeFile(guarded(), std::string("x"));
  std::filesystem::create_directories(lockFolder());
  // The user must own the lock folder for it to be considered, and the data folder to create the
  // lock beside the file. The lock file is written after this loop and so stays root's.
  for (const std::string& path : {inRoot("runtime"), lockFolder(), inRoot("data"), guarded()}) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0) << path;
  }
  // The other user has to pass through the test root to reach anything below it.
  ASSERT_EQ(::chmod(testing_support::testRoot().c_str(), 0755), 0);
  testing_support::writeFile(lockInFolder(), std::string());
  ASSERT_EQ(::chmod(lockInFolder().c_str(), 0600), 0);  // root's

  pid_t user = ::fork();
  if (user == 0) {
    // The groups go first, because after setuid the process may no longer change them. Status 2
    // means the change of user failed, 1 that no lock was held and 0 that one was. This happens in
    // a child because the change cannot be undone.
    if (::setgroups(0, nullptr) != 0 || ::setgid(4322) != 0 || ::setuid(4321) != 0) ::_exit(2);
    FileLock lock(guarded());
    ::_exit(lock.held() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat beside {};
  ASSERT_EQ(::stat((guarded() + ".lock").c_str(), &beside), 0);
  // The owner proves that the child itself made the lock file beside the data.
  EXPECT_EQ(beside.st_uid, 4321u);
}

TEST(FileLock, ExcludesAWriterThatSpelledThePathAnotherWay) {
  FileLock first(guarded());
  ASSERT_TRUE(first.held());
  // Both locks live in one process, so exclusion has to work between two FileLock objects and not
  // just between processes. The short wait keeps the expected failure quick.
  FileLock second(inRoot("data//file"), std::chrono::milliseconds(50));
  EXPECT_FALSE(second.held());
}

}  // namespace
}  // namespace platform
