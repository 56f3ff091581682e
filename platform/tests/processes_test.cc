#include "platform/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child holding descriptors 3, 4 and 200 as the guard's parent may leave them: after
// the call only the standard three are open. The exit status has one bit per descriptor
// found in the wrong state.
TEST(CloseInheritedDescriptors, ClosesAllButTheStandardThree) {
  pid_t child = ::fork();
  if (child == 0) {
    const int descriptors[] = {0, 1, 2, 3, 4, 200};
    int open = ::open("/dev/null", O_RDWR);
    for (int descriptor : descriptors) ::dup2(open, descriptor);
    if (open > 4 && open != 200) ::close(open);
    platform::closeInheritedDescriptors();
    int wrong = 0;
    for (int i = 0; i < 6; ++i) {
      bool isOpen = ::fcntl(descriptors[i], F_GETFD) != -1;
      if (isOpen != (descriptors[i] <= 2)) wrong |= 1 << i;
    }
    ::_exit(wrong);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits, from descriptor 0: 0 1 2 3 4 200";
}

}  // namespace
