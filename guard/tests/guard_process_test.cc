// The built guard as the main application starts it, under a real parent process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing_support::GuardRun;
using testing_support::ParentScript;

// Most checks search the log for these texts, so the time and pid in front don't matter; the
// layout test compares the whole line.
constexpr const char* kNoParent = "KavelinGuard: 親の pid がありません";
constexpr const char* kNotOurs = "KavelinGuard: Kavelin から動かされていないので、何もせずに終わります";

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

// "2026-12-18 12:52:28.123 KavelinGuard[812:812] message": '9' stands for any digit, '*' for digits.
bool matchesLayout(std::string_view text, std::string_view layout) {
  // Walks both texts in step: `at` moves through the text and the loop through the layout, so the
  // first mismatch ends it.
  std::size_t at = 0;
  for (char expected : layout) {
    auto digit = [&] { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    // Both signs need at least one digit; '*' then takes every digit that follows, so "[*:*]"
    // matches "[812:812]" but not "[:812]".
    if (expected == '9' || expected == '*') {
      if (!digit()) return false;
      ++at;
      while (expected == '*' && digit()) ++at;
    } else if (at >= text.size() || text[at++] != expected) {
      return false;
    }
  }
  // Text left over after the layout counts as a mismatch, so a second log line would fail.
  return at == text.size();
}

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

}  // namespace
