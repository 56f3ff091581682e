// kavelin_guard_start and kavelin_guard_quit, with a stand-in for the guard that records how
// it was started and what it read from its pipe.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "kavelin.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

std::string record(const std::string& name) { return testing_support::testRoot() + "/record/" + name; }

// A guard that writes down how it was started and what it read (stand_in_guard.cc).
std::string standIn() {
  std::filesystem::create_directories(testing_support::testRoot() + "/record");
  ::setenv("RECORD", (testing_support::testRoot() + "/record").c_str(), 1);
  return KAVELIN_STAND_IN_GUARD;
}

std::string text(const std::string& name) {
  std::string value = testing_support::readText(record(name));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// The child's wait status; -1, the child killed, when it has not ended within a generous bound.
int waitFor(pid_t pid) { return testing_support::waitStatus(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60)); }

int openDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(GuardStart, StartsTheGuardAsTheGuideSaysWhateverTheCallerIgnoresBlocksOrLeaks) {
  const std::string guard = standIn();
  struct sigaction ignore {}, previousPipe {}, previousTerm {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  ::sigaction(SIGTERM, &ignore, &previousTerm);
  sigset_t blocked, previousMask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::sigaddset(&blocked, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: inherited by a plain exec

  struct kavelin_guard started = {0, -1};
  const int result = kavelin_guard_start(guard.c_str(), &started);

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ASSERT_EQ(result, 0);
  ASSERT_GT(started.pid, 1);
  ASSERT_GT(started.fd, STDERR_FILENO);
  EXPECT_EQ(::fcntl(started.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  EXPECT_EQ(kavelin_guard_quit(&started), 0);
  EXPECT_EQ(started.fd, -1);
  EXPECT_EQ(waitFor(started.pid), 0);

  const std::string me = std::to_string(::getpid());
  EXPECT_EQ(text("started"), "--parent " + me + " " + me);
  EXPECT_EQ(text("fds"), "0 1 2");
  EXPECT_EQ(text("stdout"), "/dev/null");
  // glibc keeps signals 32 and 33 to itself (no program may set them), and whoever started the
  // test may have left them ignored: every other one is at its default and unblocked.
  constexpr unsigned long long kGlibcOwn = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(std::stoull(text("ignored"), nullptr, 16) & ~kGlibcOwn, 0u) << text("ignored");
  EXPECT_EQ(std::stoull(text("blocked"), nullptr, 16), 0u) << text("blocked");
  EXPECT_EQ(text("stdin"), "q");
}

TEST(GuardStart, WithoutAQuitTheGuardReadsNothing) {
  const std::string guard = standIn();
  struct kavelin_guard started = {0, -1};
  ASSERT_EQ(kavelin_guard_start(guard.c_str(), &started), 0);
  ::close(started.fd);  // as the process's end closes it
  EXPECT_EQ(waitFor(started.pid), 0);
  EXPECT_EQ(text("stdin"), "");
}

TEST(GuardStart, ClosedStandardDescriptorsDoNotTakeThePipe) {
  const std::string guard = standIn();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int descriptor = 0; descriptor <= STDERR_FILENO; ++descriptor) ::close(descriptor);
    struct kavelin_guard started = {0, -1};
    if (kavelin_guard_start(guard.c_str(), &started) != 0 || started.fd <= STDERR_FILENO) ::_exit(2);
    if (kavelin_guard_quit(&started) != 0) ::_exit(3);
    ::_exit(waitFor(started.pid) == 0 ? 0 : 4);
  }
  EXPECT_EQ(waitFor(child), 0);
  EXPECT_EQ(text("stdin"), "q");
  EXPECT_EQ(text("stdout"), "/dev/null");
}

TEST(GuardStart, AQuitToAGuardThatHasGoneGivesEpipeAndNoSignal) {
  struct kavelin_guard started = {0, -1};
  ASSERT_EQ(kavelin_guard_start("/bin/true", &started), 0);
  ASSERT_EQ(waitFor(started.pid), 0);
  // SIGPIPE has its default disposition here: raised, it would end the test.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  errno = 777;
  EXPECT_EQ(kavelin_guard_quit(&started), EPIPE);
  EXPECT_EQ(errno, 777);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
  EXPECT_EQ(kavelin_guard_quit(&started), EBADF);
  EXPECT_EQ(kavelin_guard_quit(nullptr), EINVAL);
}

TEST(GuardStart, ASigpipePendingBeforeTheQuitStaysPending) {
  struct kavelin_guard started = {0, -1};
  ASSERT_EQ(kavelin_guard_start("/bin/true", &started), 0);
  ASSERT_EQ(waitFor(started.pid), 0);
  sigset_t pipeSignal, previous;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ::pthread_kill(::pthread_self(), SIGPIPE);
  EXPECT_EQ(kavelin_guard_quit(&started), EPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_TRUE(::sigismember(&pending, SIGPIPE));
  const timespec now{0, 0};
  EXPECT_EQ(::sigtimedwait(&pipeSignal, nullptr, &now), SIGPIPE);
  EXPECT_EQ(::sigtimedwait(&pipeSignal, nullptr, &now), -1);  // one only: the write's was taken back
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(GuardStart, AGuardThatCannotBeRunLeavesNothingOpen) {
  const int before = openDescriptorCount();
  struct kavelin_guard untouched = {123, 45};
  EXPECT_EQ(kavelin_guard_start((testing_support::testRoot() + "/no such guard").c_str(), &untouched), ENOENT);
  EXPECT_EQ(untouched.pid, 123);
  EXPECT_EQ(untouched.fd, 45);
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(kavelin_guard_start("/bin/true", nullptr), EINVAL);
}

TEST(GuardStart, NoPathMeansTheGuardInstalledWithTheLibrary) {
  // The build tree is laid out as an install: the library in lib/, the guard in libexec/kavelin/.
  struct kavelin_guard started = {0, -1};
  ASSERT_EQ(kavelin_guard_start(nullptr, &started), 0);
  char executable[PATH_MAX] = {};
  const std::string link = "/proc/" + std::to_string(started.pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), executable, sizeof executable - 1);
  ::kill(started.pid, SIGKILL);
  waitFor(started.pid);
  ::close(started.fd);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::filesystem::path(executable), std::filesystem::canonical(KAVELIN_GUARD_EXECUTABLE));
}

}  // namespace
