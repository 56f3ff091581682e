// The built guard as the main application starts it, under a real parent process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing_support::GuardRun;
using testing_support::ParentScript;

// Most checks search the log for these texts, so the time and pid in front don't matter; the
// layout test compares the whole line.
constexpr const char* kNoParent = "KavelinGuard: 親の pid がありません";
constexpr const char* kNotOurs = "KavelinGuard: Kavelin から動かされていないので、何もせずに終わります";

std::string procFile(int pid, const char* name) {
  return testing_support::readText("/proc/" + std::to_string(pid) + "/" + name);
}

// Whether the process is blocked in an epoll wait: by the call it is in, or, where that may
// not be read, by the kernel function it sleeps in.
bool inEpollWait(int pid) {
  std::string call = procFile(pid, "syscall");
  if (call.empty()) return procFile(pid, "wchan").find("epoll_wait") != std::string::npos;
  if (call.rfind("running", 0) == 0) return false;
  long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
  if (number == SYS_epoll_pwait2) return true;
#endif
  return number == SYS_epoll_pwait;
}

// How often the process has been taken off a processor, by its own wait or by the scheduler.
long contextSwitches(int pid) {
  std::string status = procFile(pid, "status");
  long total = 0;
  for (const char* field : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
    std::string::size_type at = status.find(field);
    if (at == std::string::npos) return -1;
    total += std::strtol(status.c_str() + at + std::char_traits<char>::length(field), nullptr, 10);
  }
  return total;
}

bool folderIsEmpty(const std::string& folder) {
  // std::filesystem::is_empty throws when the path does not exist, so the folders must be there
  // before this is asked.
  return std::filesystem::is_empty(folder);
}

void expectNothingTouched() {
  EXPECT_TRUE(folderIsEmpty(testing_support::configFolder()));
  EXPECT_TRUE(folderIsEmpty(testing_support::dataFolder()));
  EXPECT_TRUE(folderIsEmpty(testing_support::stateFolder()));
}

TEST(GuardProcess, RejectsAMissingOrUnusableParentWithStatus64) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--parent"}, {"--parent=123"}, {"--parent", "1"}, {"--parent", "12a"}, {"-x", "--parent", "123"},
  };
  for (const auto& arguments : cases) {
    // A rejected command line must end with 64 before the guard writes to its folders, which is
    // checked once after the loop.
    GuardRun run = testing_support::runGuardDirectly(arguments);
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.log.find(kNoParent), std::string::npos) << run.log;
  }
  expectNothingTouched();
}

// "2026-12-18 12:52:28.123 KavelinGuard[812:812] message".
using testing_support::matchesLayout;

TEST(GuardProcess, LogsOneWholeLineInTheSystemLogLayout) {
  GuardRun run = testing_support::runGuardDirectly({});
  EXPECT_TRUE(matchesLayout(run.log, std::string("9999-99-99 99:99:99.999 KavelinGuard[*:*] ") + kNoParent + "\n"))
      << run.log;
  // Checks the matcher itself: with "12" for the milliseconds, the third '9' meets a space.
  EXPECT_FALSE(matchesLayout("2026-12-18 12:52:28.12 KavelinGuard[1:1] x\n", "9999-99-99 99:99:99.999 KavelinGuard[*:*] x\n"));
}

TEST(GuardProcess, EndsAtOnceWhenAnotherProcessStartedIt) {
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::sleep(120);
    ::_exit(0);
  }
  // The guard is started by the test, so the stranger's pid is a living process but not its
  // parent.
  GuardRun run = testing_support::runGuardDirectly({"--parent", std::to_string(stranger)});
  // With WNOHANG, waitpid gives 0 while the child still runs. This has to be asked before the kill
  // below.
  bool strangerAlive = ::waitpid(stranger, nullptr, WNOHANG) == 0;
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);

  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.log.find(kNotOurs), std::string::npos) << run.log;
  EXPECT_TRUE(strangerAlive);  // so the guard did not wait for it
  expectNothingTouched();
}

TEST(GuardProcess, GoesOnOnceItsParentEnds) {
  // An orderly exit and a kill must both be noticed.
  for (ParentScript::End end : {ParentScript::End::exit, ParentScript::End::kill}) {
    ParentScript script;
    script.end = end;
    script.lifetime = std::chrono::milliseconds(500);
    GuardRun run = testing_support::runGuardUnderParent(script);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(run.aliveWhileParentLived);
    EXPECT_LT(run.secondsAfterParentEnd, 20.0);
    EXPECT_EQ(run.log.find(kNotOurs), std::string::npos) << run.log;
  }
}

TEST(GuardProcess, DoesNotWaitForAPipeHeldOpenByAnotherProcess) {
  ParentScript script;
  script.pipeHeldElsewhere = true;  // for 20 s
  GuardRun run = testing_support::runGuardUnderParent(script);
  EXPECT_EQ(run.status, 0) << run.log;
  // The limit lies below the 20 s the pipe stays open, so a guard reading until end of file would
  // fail here.
  EXPECT_LT(run.secondsAfterParentEnd, 15.0);
}

// A waiting guard blocks in the kernel on its parent's exit (a pidfd in an epoll set) and is
// never woken while the parent lives; the fallback, which looks at its parent id once a second,
// is for when no exit watch can be had.
TEST(GuardProcess, WaitsForItsParentInTheKernelWithoutWakingUp) {
  ParentScript script;
  testing_support::GuardUnderParent started(script);
  ASSERT_GT(started.guardPid(), 0);
  ASSERT_TRUE(started.waitUntilGuardWaits());
  const int guard = started.guardPid();
  const long switchesBefore = contextSwitches(guard);
  ASSERT_GE(switchesBefore, 0);
  // Long enough for a poll once a second to wake twice.
  constexpr int kLooks = 25;
  int inWait = 0;
  std::string elsewhere;  // the last call seen outside the wait
  for (int look = 0; look < kLooks; ++look) {
    if (inEpollWait(guard)) {
      ++inWait;
    } else {
      elsewhere = procFile(guard, "syscall") + procFile(guard, "wchan");
    }
    ::usleep(100'000);
  }
  EXPECT_EQ(inWait, kLooks) << "seen in " << elsewhere;
  EXPECT_EQ(contextSwitches(guard), switchesBefore) << "woken while its parent lived";

  started.endParent();
  int status = started.waitForGuard(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << started.log();
}

}  // namespace
