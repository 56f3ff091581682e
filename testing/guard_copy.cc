/*
 * Copies the built guard into a folder and, on request, the .so files next to it, so that the copy
 * can run away from the build.
 */
#include "testing/guard_copy.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#ifndef KAVELIN_GUARD_EXECUTABLE
#error "KAVELIN_GUARD_EXECUTABLE must name the built guard"
#endif

namespace testing_support {

std::string copyGuardTo(const std::string& folder, bool withLibraries) {
  namespace fs = std::filesystem;
  const fs::path guard = KAVELIN_GUARD_EXECUTABLE;
  std::error_code error;
  fs::create_directories(folder, error);
  ::chmod(folder.c_str(), 0755);
  const fs::path copy = fs::path(folder) / guard.filename();
  fs::copy_file(guard, copy, fs::copy_options::overwrite_existing, error);
  // The copy sets `error` afresh, so a folder that could not be made shows up here as a failed
  // copy.
  EXPECT_FALSE(error) << "copying " << guard << ": " << error.message();
  if (withLibraries) {
    for (const fs::directory_entry& entry : fs::directory_iterator(guard.parent_path(), error)) {
      // Looks at the last extension alone: "libx.so" is copied, "libx.so.1" is not.
      if (entry.path().extension() != ".so") continue;
      fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename(), fs::copy_options::overwrite_existing,
                    error);
      EXPECT_FALSE(error) << "copying " << entry.path() << ": " << error.message();
    }
  }
  return copy.string();
}

}  // namespace testing_support
