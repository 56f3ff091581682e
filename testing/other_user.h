#pragma once

#include <sys/types.h>

// Another user than root, for runs of the built programs that root's rights would spare a
// failure (a folder it may not enter) or that a client library refuses to root.
namespace testing_support {

inline constexpr uid_t kOtherUser = 4321;
inline constexpr gid_t kOtherGroup = 4322;

// Makes the other user own the test's folders and everything in them; the test fails when one
// cannot be given.
void giveTheTestFoldersToTheOtherUser();

// Becomes the other user, with no supplementary groups: for a child right before its exec,
// which exits with 127 when it cannot.
void becomeTheOtherUser();

}  // namespace testing_support
