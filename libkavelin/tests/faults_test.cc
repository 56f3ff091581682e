// Every file call of a record and of a handover made to fail in turn, through the platform's
// Files: the call reports the failure, and the files hold the old contents or the new ones in
// full, with no temporary file left.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kavelin.h"
#include "libkavelin/records.h"
#include "platform/files.h"
#include "shared/handover_marks.h"
#include "testing/fake_files.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using fakes::FakeFiles;

std::string marksPath() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover"; }

// A name such as "GuardHandover.4242.tmp" has the extension ".tmp", whatever the pid in it. A
// folder that does not exist gives an empty iteration through the error code, so it counts as
// having none left.
bool temporaryLeftIn(const std::string& folder) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

TEST(LibraryFaults, ARecordThatFailsAtAnyFileCallLeavesTheSuiteAsItWas) {
  // The number of file calls is not written down here: nth grows until a pass ends with no fault
  // injected. If the operation makes nine calls, passes 1 to 9 each fail one of them and pass 10
  // ends the loop.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    // Without a fresh suite, a "New" stored by an earlier pass would make recordVolume find its
    // volume and write nothing, so the calls after that would go untested.
    std::filesystem::remove_all(testing_support::configFolder());
    // Goes through the C function and the system's own files, so the setup uses up none of the
    // calls that the fake counts.
    ASSERT_EQ(kavelin_record_mute("Old", 0), 0);
    const std::vector<std::uint8_t> before = testing_support::readFile(testing_support::suitePath());

    FakeFiles files;
    files.failCall(nth, EIO);
    const int result = libkavelin::recordVolume(files, "New", 1, 0.5f);
    const testing_support::MuteRecords after = testing_support::muteRecords();
    // Success is accepted even when a call was made to fail, but then the new record has to be
    // there in full, after the old one, since a new device is added at the end.
    if (result == 0) {
      EXPECT_EQ(after.speakers, (std::vector<std::string>{"Old", "New"}));
    } else {
      // Raw bytes, not decoded records: even a rewrite that means the same would show.
      EXPECT_EQ(testing_support::readFile(testing_support::suitePath()), before) << result;
    }
    EXPECT_FALSE(temporaryLeftIn(testing_support::configFolder()));
    EXPECT_EQ(files.openDescriptorCount(), 0u);
    if (files.injectedCount() == 0) {
      EXPECT_EQ(result, 0);
      break;
    }
  }
}

TEST(LibraryFaults, TheFailedCallsErrnoIsTheResult) {
  const struct {
    const char* name;
    // Here nth counts calls of this one kind, not of every kind as in the test above.
    FakeFiles::Call call;
    int nth;
    int error;
  } cases[] = {
      {"a read-only folder: the temporary file", FakeFiles::Call::open, 1, EROFS},
      {"a full disk: the write", FakeFiles::Call::write, 1, ENOSPC},
      {"the flush", FakeFiles::Call::fsync, 1, EIO},
      {"the rename", FakeFiles::Call::rename, 1, EACCES},
      {"the first read of the suite", FakeFiles::Call::readFile, 1, EACCES},
      {"the read under the lock", FakeFiles::Call::readFile, 2, ENOMEM},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove_all(testing_support::configFolder());
    ASSERT_EQ(kavelin_record_mute("Old", 0), 0);
    FakeFiles files;
    files.failCall(test.call, test.nth, test.error);
    // Called beneath the C layer, so nothing turns an exception into an errno: the value has to
    // come back as the operation's own result.
    EXPECT_EQ(libkavelin::recordMute(files, "New", 0), test.error);
    EXPECT_EQ(testing_support::muteRecords().speakers, (std::vector<std::string>{"Old"}));
  }
}

TEST(LibraryFaults, AHandoverThatFailsAtAnyFileCallLeavesTheMarksAsTheyWere) {
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("failing call " + std::to_string(nth));
    // Put back on each pass, or the 812 of a pass that succeeded would already be among the marks.
    testing_support::writeFile(marksPath(), std::string("501\n"));
    FakeFiles files;
    files.failCall(nth, EIO);
    const int result = libkavelin::handOver(files, 812);
    const std::string after = testing_support::readText(marksPath());
    if (result == 0) {
      EXPECT_EQ(after, "501\n812\n");
    } else {
      EXPECT_EQ(after, "501\n") << result;
    }
    EXPECT_FALSE(temporaryLeftIn(testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac"));
    if (files.injectedCount() == 0) {
      EXPECT_EQ(result, 0);
      break;
    }
  }
}

TEST(LibraryHandover, AddsTheMarkTheGuardReadsBesideTheOthers) {
  ASSERT_EQ(kavelin_hand_over(812), 0);  // the folders made on the way
  // The new mark needs a line feed put before it: joined straight on, 812 and 2147483647 would
  // read as 8122147483647. The second pid is also the largest that the 32-bit mark can hold.
  testing_support::writeFile(marksPath(), std::string("501\n812"));  // another writer's, no last LF
  ASSERT_EQ(kavelin_hand_over(2147483647), 0);
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  EXPECT_EQ(kavelin::readHandoverPids(*files), (kavelin::Pids{501, 812, 2147483647}));
  EXPECT_EQ(testing_support::readText(marksPath()), "501\n812\n2147483647\n");
}

TEST(LibraryHandover, AMarkFileThatCannotBeReadIsLeftAsItIs) {
  // A folder stands where the file should be, with another inside it, so that any clearing of the
  // path would show afterwards.
  std::filesystem::create_directories(marksPath() + "/inside");
  EXPECT_EQ(kavelin_hand_over(812), EBADMSG);
  EXPECT_TRUE(std::filesystem::is_directory(marksPath() + "/inside"));
}

TEST(LibraryHandover, ManyInstancesHandingOverAtOnceLoseNoMark) {
  constexpr int kProcesses = 8;
  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    // Processes, not threads: each child has its own copy of the library's mutex, so only the
    // locking between processes can keep their updates apart.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and the flushing of output buffers copied from the parent; the
    // status carries the child's result back.
    if (child == 0) ::_exit(kavelin_hand_over(1000 + process) == 0 ? 0 : 1);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  // Marks that cannot be read become an empty list, which fails the comparison below instead of
  // throwing.
  kavelin::Pids pids = kavelin::readHandoverPids(*files).value_or(kavelin::Pids{});
  // The children may write in any order. Two that started from the same old contents would leave
  // one pid missing here.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (kavelin::Pids{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}));
}

}  // namespace
