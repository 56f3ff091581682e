/*
 * Copies a built program, and on request the shared libraries beside it, to a folder where another
 * user can run it. Modes are set after each copy, so neither the umask nor the source's own modes
 * decide who may read the result. ReachableCopy does this in a fresh temporary folder that lives
 * as long as the object.
 */
#include "testing/program_copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;
// 0755 in all; on a folder the execute bits are the right to enter it.
constexpr fs::perms kRunnable = kReadable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

void copyWithMode(const fs::path& from, const fs::path& to, fs::perms mode) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(to, mode, error);
  EXPECT_FALSE(error) << "copying " << from << ": " << error.message();
}

}  // namespace

// Failures are recorded without stopping the run, so the path comes back even when a file could
// not be copied.
std::string copyProgramTo(const std::string& program, const std::string& folder, bool withLibraries) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) fs::permissions(folder, kRunnable, error);
  EXPECT_FALSE(error) << folder << ": " << error.message();
  const fs::path source(program);
  const fs::path copy = fs::path(folder) / source.filename();
  copyWithMode(source, copy, kRunnable);
  if (withLibraries) {
    for (const fs::directory_entry& entry : fs::directory_iterator(source.parent_path(), error)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".so") continue;
      copyWithMode(entry.path(), fs::path(folder) / entry.path().filename(), kReadable);
    }
    EXPECT_FALSE(error) << source.parent_path() << ": " << error.message();
  }
  return copy.string();
}

ReachableCopy::ReachableCopy(const std::string& program) {
  std::string pattern = fs::temp_directory_path().string() + "/kavelin-copy.XXXXXX";
  // mkdtemp writes the real name over the X's and makes the folder 0700; copyProgramTo then opens
  // it to others.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  folder_ = pattern;
  program_ = copyProgramTo(program, folder_);
}

ReachableCopy::~ReachableCopy() {
  std::error_code error;
  if (!folder_.empty()) fs::remove_all(folder_, error);
}

}  // namespace testing_support
