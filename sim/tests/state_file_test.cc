/*
 * Tests how state documents are read and updated on disk: what counts as no state, when an update
 * may write, and how it waits for a lock. An update hands the JSON to a callback, which edits it
 * and returns whether to write it. The FakeFiles passed in can fail a chosen call and count open
 * descriptors, while the documents are real files on disk.
 */
#include "sim/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "sim/audio_state.h"
#include "sim/bluetooth_state.h"
#include "testing/fake_files.h"
#include "testing/temp_home.h"

namespace {

using fakes::FakeFiles;

std::string pathOf(std::string_view name) { return *sim::statePath(name); }

bool touch(nlohmann::json& document) {
  document["touched"] = true;
  return true;
}

TEST(StateFile, WhatCannotBeReadIsNoStateAndIsNeverReplaced) {
  // Opening a FIFO for reading can block until a writer comes, and /dev/zero has no end, so an
  // ordinary read of either would not finish.
  const struct {
    const char* name;
    void (*plant)(const std::string& path);
    mode_t type;
  } cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, S_IFIFO},
      {"/dev/zero", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, S_IFLNK},
      {"not JSON", [](const std::string& path) { testing_support::writeFile(path, std::string("{")); }, S_IFREG},
  };
  FakeFiles files;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (std::string_view name : {sim::kAudioStateName, sim::kBluetoothDocument}) {
      std::string path = pathOf(name);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // Removes a symlink itself and not its target, so /dev/zero stays untouched when the next
      // case clears the path.
      std::filesystem::remove(path);
      test.plant(path);
      EXPECT_EQ(sim::readState(files, name), std::nullopt);
      EXPECT_FALSE(sim::updateState(files, name, touch));
      // lstat() looks at the symlink and not at the device behind it. A new file renamed into
      // place would show up as a regular file where a FIFO or symlink was planted.
      struct stat status {};
      ASSERT_EQ(::lstat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & S_IFMT, test.type);
    }
    // By now both documents are unreadable, so the typed readers can be tried: audio falls back to
    // no devices, Bluetooth to nullopt.
    EXPECT_TRUE(sim::loadAudioState(files).devices.empty());
    EXPECT_EQ(sim::readBluetoothSimState(files), std::nullopt);
    EXPECT_FALSE(sim::updateBluetoothSimState(files, [](sim::BluetoothSimState&, double) {}));
  }
}

TEST(StateFile, ReadsAndWritesThroughTheFilesItIsGiven) {
  FakeFiles files;
  ASSERT_TRUE(sim::updateState(files, sim::kAudioStateName, touch));
  EXPECT_EQ(sim::readState(files, sim::kAudioStateName), nlohmann::json({{"touched", true}}));
  // A change that declines leaves the file as it was; a failed read stops the update.
  EXPECT_FALSE(sim::updateState(files, sim::kAudioStateName, [](nlohmann::json& document) {
    document = nullptr;
    return false;
  }));
  // If a failed read were taken for an absent file, this change would be written and null would
  // replace the document.
  FakeFiles failing;
  failing.failCall(FakeFiles::Call::readFile, 1, EIO);
  EXPECT_FALSE(sim::updateState(failing, sim::kAudioStateName, [](nlohmann::json& document) {
    document = nullptr;
    return true;
  }));
  EXPECT_EQ(testing_support::readText(pathOf(sim::kAudioStateName)), "{\n  \"touched\": true\n}\n");
  // Zero on both shows that descriptors are closed on the declined and the failed path too.
  EXPECT_EQ(files.openDescriptorCount(), 0u);
  EXPECT_EQ(failing.openDescriptorCount(), 0u);
}

TEST(StateFile, AHeldLockDelaysTheWriterButDoesNotStopIt) {
  std::string path = pathOf(sim::kAudioStateName);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A flock() lock belongs to the open file description, so this one holds up updateState() even
  // within the same process. It is kept to the end of the test, so the update has to stop waiting
  // at some point and write without it.
  platform::UniqueFd held(::open(platform::lockPathFor(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  FakeFiles files;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sim::updateState(files, sim::kAudioStateName, touch));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.5) << "the lock was not waited for";
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(sim::readState(files, sim::kAudioStateName), nlohmann::json({{"touched", true}}));
}

}  // namespace
