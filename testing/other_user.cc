/*
 * Gives the test's folders to an unprivileged user and turns a process into that user; both need
 * root's rights.
 */
#include "testing/other_user.h"

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace testing_support {

void giveTheTestFoldersToTheOtherUser() {
  const std::filesystem::path root = testRoot();
  ASSERT_EQ(::lchown(root.c_str(), kOtherUser, kOtherGroup), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherGroup), 0) << entry.path();
  }
}

void becomeTheOtherUser() {
  // The order matters: once setuid has dropped root, the process may no longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0) ::_exit(127);
}

}  // namespace testing_support
