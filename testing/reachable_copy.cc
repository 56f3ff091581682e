/*
 * Copies a program and the .so files beside it into a fresh temporary folder that other users may
 * enter, and deletes the folder with the object. The constructor stops at the first failure and
 * sets the program's path last, so a path that is not empty means a complete copy.
 */
#include "testing/reachable_copy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

bool copyWithMode(const fs::path& from, const fs::path& to, fs::perms mode) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(to, mode, error);
  EXPECT_FALSE(error) << from << ": " << error.message();
  return !error;
}

}  // namespace

ReachableCopy::ReachableCopy(const std::string& program) {
  std::string pattern = fs::temp_directory_path().string() + "/kavelin-copy.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  // Set before anything is copied, so the destructor removes the folder even after an early
  // return.
  folder_ = pattern;
  constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read;
  constexpr fs::perms kRunnable = kReadable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::error_code error;
  // mkdtemp makes the folder 0700, which would keep another user out.
  fs::permissions(folder_, kRunnable, error);
  fs::path source(program);
  fs::path copy = fs::path(folder_) / source.filename();
  if (error || !copyWithMode(source, copy, kRunnable)) return;
  // If the folder cannot be listed, the iterator starts at its end and the loop is skipped; the
  // check after it reports the error.
  for (const fs::directory_entry& entry : fs::directory_iterator(source.parent_path(), error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".so") continue;
    if (!copyWithMode(entry.path(), fs::path(folder_) / entry.path().filename(), kReadable)) return;
  }
  EXPECT_FALSE(error) << source.parent_path() << ": " << error.message();
  if (!error) program_ = copy.string();
}

ReachableCopy::~ReachableCopy() {
  std::error_code error;
  if (!folder_.empty()) fs::remove_all(folder_, error);
}

}  // namespace testing_support
