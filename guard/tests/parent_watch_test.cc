/*
 * Checks how the guard leaves its parent's process group, waits for the parent to end and reads
 * the parent's last message. The first tests script each system call's result through
 * FakeProcesses and compare the journal of calls, so both the order and the fallbacks are fixed.
 * The later ones fork real processes and use the system's own calls, with results coming back
 * through pipes. Their time limits are wide: the lower ones show that a wait did block, the upper
 * ones that it ended.
 */
#include "guard/parent_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "testing/fake_log.h"
#include "testing/fake_processes.h"

namespace kavelin {
namespace {

using fakes::FakeLog;
using fakes::FakeProcesses;
using Calls = std::vector<std::string>;

TEST(DetachFromParentGroup, TriesEachWayInTurnAndLogsOnlyWhenAllFail) {
  // Each row gives the scripted results as value and errno, then the calls expected in order. A
  // way that works ends the list, so later calls must be missing from it.
  const struct {
    const char* name;
    FakeProcesses::Result setsid;
    pid_t pgrp;
    FakeProcesses::Result setpgid;
    Calls calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"new session", {51, 0}, 40, {0, 0}, {"setsid"}, {}},
      {"already leads its group", {-1, EPERM}, 50, {0, 0}, {"setsid", "getpgrp", "getpid"}, {}},
      {"new group", {-1, EPERM}, 40, {0, 0}, {"setsid", "getpgrp", "getpid", "setpgid"}, {}},
      {"nothing works",
       {-1, EPERM},
       40,
       {-1, ESRCH},
       {"setsid", "getpgrp", "getpid", "setpgid"},
       {"KavelinGuard: 親のプロセスグループから外れられませんでした: 3"}},
  };
  for (const auto& test : cases) {
    FakeProcesses processes;
    FakeLog log;
    processes.setsidResult = test.setsid;
    processes.pgrp = test.pgrp;
    // The second row's group is 50 as well: the process already leads its group, and setpgid must
    // not be called. In the last row ESRCH is 3, the number at the end of the log line.
    processes.pid = 50;
    processes.setpgidResult = test.setpgid;
    detachFromParentGroup(processes, log);
    EXPECT_EQ(processes.calls, test.calls) << test.name;
    EXPECT_EQ(log.lines, test.lines) << test.name;
  }
}

TEST(WaitForParentExit, RegistersAOneShotExitWatchForTheParent) {
  FakeProcesses processes;
  processes.ppid = 812;
  waitForParentExit(812, processes);

  ASSERT_EQ(processes.registered.size(), 1u);
  const platform::KernelEvent& change = processes.registered.front();
  // The pid itself identifies the watch, so it must arrive unchanged.
  EXPECT_EQ(change.ident, 812u);
  EXPECT_EQ(change.filter, -5);
  EXPECT_EQ(change.flags, 0x0011);
  EXPECT_EQ(change.fflags, 0x80000000u);
  EXPECT_EQ(change.data, 0);
  EXPECT_EQ(change.udata, nullptr);
  // The parent is asked for again between registration and wait. A parent that ended just before
  // the registration would otherwise be waited for without an event to come.
  EXPECT_EQ(processes.calls, (Calls{"kqueue", "kevent-register", "getppid", "kevent-wait", "close"}));
  // The queue's descriptor is closed once, after the wait.
  EXPECT_EQ(processes.closed, std::vector<int>{7});
}

TEST(WaitForParentExit, WaitsAgainOnlyAfterNoEventOrAnInterruption) {
  const struct {
    const char* name;
    // Results are handed out in order, one for each wait. In the last row the {1, 0} behind EBADF
    // must stay unused: a retry would raise the count to 2.
    std::deque<FakeProcesses::Result> waits;
    std::size_t waitCalls;
  } cases[] = {
      {"event at once", {{1, 0}}, 1},
      {"interrupted twice", {{-1, EINTR}, {-1, EINTR}, {1, 0}}, 3},
      {"no event", {{0, 0}, {1, 0}}, 2},
      {"other error ends the wait", {{-1, EBADF}, {1, 0}}, 1},
  };
  for (const auto& test : cases) {
    FakeProcesses processes;
    processes.waitResults = test.waits;
    waitForParentExit(100, processes);
    EXPECT_EQ(std::count(processes.calls.begin(), processes.calls.end(), "kevent-wait"),
              static_cast<std::ptrdiff_t>(test.waitCalls))
        << test.name;
    EXPECT_EQ(processes.calls.back(), "close") << test.name;
  }
}

TEST(WaitForParentExit, DoesNotWaitForAParentAlreadyGone) {
  {
    FakeProcesses processes;  // the registration finds no such process
    processes.registerResult = {-1, ESRCH};
    waitForParentExit(100, processes);
    // ESRCH already settles that the parent is gone, so neither getppid nor a wait follows.
    EXPECT_EQ(processes.calls, (Calls{"kqueue", "kevent-register", "close"}));
  }
  {
    FakeProcesses processes;  // it ended just before the registration: we were reparented
    processes.ppid = 1;
    waitForParentExit(100, processes);
    EXPECT_EQ(processes.calls, (Calls{"kqueue", "kevent-register", "getppid", "close"}));
  }
}

TEST(WaitForParentExit, PollsWhileTheParentLivesWhenTheRegistrationFailsOtherwise) {
  // None of these errors says that the parent has ended. Returning on one of them would start the
  // restoring while the application still runs, so the wait falls back to polling.
  for (int error : {EMFILE, ENFILE, ENOMEM, ENOSYS, EPERM, EINVAL, EBADF}) {
    FakeProcesses processes;
    processes.registerResult = {-1, error};
    // getppid gives these ids first and then `ppid`: 100, 100, 1. That makes three questions with
    // two sleeps between them.
    processes.parentIds = {100, 100};  // the parent lives two more seconds
    processes.ppid = 1;
    waitForParentExit(100, processes);
    EXPECT_EQ(processes.calls, (Calls{"kqueue", "kevent-register", "close", "getppid", "sleep", "getppid", "sleep",
                                      "getppid"}))
        << std::strerror(error);
    // The queue is of no use to the polling and is closed before it begins, not a second time at
    // the end.
    EXPECT_EQ(processes.closed, std::vector<int>{7}) << std::strerror(error);
  }
}

TEST(WaitForParentExit, PollsOnceASecondWithoutAQueue) {
  FakeProcesses processes;
  processes.kqueueResult = {-1, EMFILE};
  processes.parentIds = {100, 100, 100};  // the parent lives three more seconds
  processes.ppid = 1;
  waitForParentExit(100, processes);
  EXPECT_EQ(processes.sleeps, (std::vector<unsigned>{1, 1, 1}));
  // Without a queue there is no descriptor to close and nothing to register with.
  EXPECT_TRUE(processes.closed.empty());
  EXPECT_TRUE(processes.registered.empty());

  // The parent is checked before the first sleep, so one that is already gone costs no second of
  // waiting.
  FakeProcesses gone;
  gone.kqueueResult = {-1, EMFILE};
  gone.ppid = 1;
  waitForParentExit(100, gone);
  EXPECT_TRUE(gone.sleeps.empty());
}

TEST(ReadParentMessage, MakesStandardInputNonBlockingAndReadsChunks) {
  FakeProcesses processes;
  // The flags already set, here 2, must survive: O_NONBLOCK is added to them, not put in their
  // place.
  processes.getflResult = {2, 0};
  processes.readSizes = {3, 1};
  processes.input = {'x', 'q', '\n', 'z'};
  EXPECT_EQ(readParentMessage(processes), (std::vector<std::uint8_t>{'x', 'q', '\n', 'z'}));
  EXPECT_EQ(processes.setflArguments, std::vector<int>{2 | O_NONBLOCK});
  // Two reads bring 3 + 1 bytes, and a third finds nothing more and ends the loop.
  EXPECT_EQ(std::count(processes.calls.begin(), processes.calls.end(), "read"), 3);

  FakeProcesses closedInput;
  // When the flags cannot be read, none are written; setting O_NONBLOCK alone would drop the
  // others.
  closedInput.getflResult = {-1, EBADF};
  EXPECT_TRUE(readParentMessage(closedInput).empty());
  EXPECT_TRUE(closedInput.setflArguments.empty());
}

TEST(ReadParentMessage, StopsOnceFourKibibytesAreIn) {
  FakeProcesses processes;
  // 64 reads of 64 bytes make 4096, so the other 36 chunks stay unread.
  processes.readSizes = std::deque<ssize_t>(100, 64);
  std::vector<std::uint8_t> message = readParentMessage(processes);
  EXPECT_EQ(message.size(), 4096u);
  EXPECT_EQ(std::count(processes.calls.begin(), processes.calls.end(), "read"), 64);

  FakeProcesses uneven;  // a short read first: the last chunk may pass the limit
  uneven.readSizes = std::deque<ssize_t>(100, 64);
  uneven.readSizes.front() = 1;
  // After 1 + 63 * 64 = 4033 bytes the limit is not reached, so one more whole chunk is taken:
  // 4097. The limit decides whether to read again and does not cut the data.
  EXPECT_EQ(readParentMessage(uneven).size(), 1u + 64u * 64u);
}

TEST(HoldsQuitByte, FindsTheByteAnywhere) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_TRUE(holdsQuitByte(Bytes{0x71}));
  EXPECT_TRUE(holdsQuitByte(Bytes{0x78, 0x71, 0x0A}));
  EXPECT_TRUE(holdsQuitByte(Bytes{0x00, 0x00, 0x71}));
  EXPECT_FALSE(holdsQuitByte(Bytes{}));
  // The match is exact: 'Q' is 0x51, and 0xF1 is 0x71 with the top bit set. Neither counts.
  EXPECT_FALSE(holdsQuitByte(Bytes{'Q', 'u', 'i', 't', 0xF1}));
}

// Real processes: the test forks a stand-in parent, which forks the "guard" that runs the
// watch with the system's calls and reports through a pipe.

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Crosses the pipe as raw bytes between forked copies of one program, so it must stay free of
// pointers. A `waited` of -1 means that no report came, and it fails the lower limits in the
// tests.
struct WatchReport {
  double waited = -1;    // seconds the guard spent in the wait
  bool parentGone = false;
};

struct RealParent {
  int lifetimeMs = 0;
  bool waitForReparentFirst = false;
  bool oneFreeDescriptor = false;  // room for the queue, none for the watch on the parent
};

WatchReport watchRealParent(const RealParent& setup) {
  // The guard is a grandchild, which the test cannot wait for with waitpid; this pipe is its way
  // to report.
  int report[2];
  if (::pipe(report) != 0) return {};
  pid_t parent = ::fork();
  if (parent == 0) {
    // Taken before the fork: a parent that ends at once may have left the child to another
    // by the time the child could ask.
    pid_t watched = ::getpid();
    pid_t guard = ::fork();
    if (guard == 0) {
      ::close(report[0]);
      if (setup.oneFreeDescriptor) {
        // Descriptors 0 to 3 in use, whatever the test runner left open or closed.
        int kept = ::fcntl(report[1], F_DUPFD, 10);
        // The pipe's end was first copied to 10 or above, so filling 0 to 2 with /dev/null cannot
        // overwrite it.
        int null = ::open("/dev/null", O_RDWR);
        for (int standard = 0; standard < 3; ++standard) ::dup2(null, standard);
        ::dup2(kept, 3);
        // From here on descriptor 3 is the report. Everything from 4 up is closed next, which
        // includes the copy made above.
        report[1] = 3;
        ::close_range(4, ~0u, 0);
        // The limit is one more than the highest descriptor allowed, so with 0 to 3 in use just 4
        // is free. The queue takes it, and a descriptor for watching the parent cannot be had.
        rlimit limit{5, 5};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      // Once getppid has changed, the parent is surely gone before the wait begins.
      if (setup.waitForReparentFirst) {
        while (::getppid() == watched) ::usleep(1000);
      }
      std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
      auto start = std::chrono::steady_clock::now();
      waitForParentExit(watched, *processes);
      // getppid is asked after the wait has returned, so it tells whether the wait came back too
      // early.
      WatchReport result{secondsSince(start), ::getppid() != watched};
      ssize_t ignored = ::write(report[1], &result, sizeof result);
      (void)ignored;
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(setup.lifetimeMs) * 1000);
    ::_exit(0);
  }
  ::close(report[1]);
  ::waitpid(parent, nullptr, 0);
  WatchReport result;
  pollfd ready{report[0], POLLIN, 0};
  // A guard that hangs costs one minute instead of blocking the test run. One that dies without
  // writing gives end of file, because the test closed its own write end; the short read then
  // resets the report.
  if (::poll(&ready, 1, 60000) == 1 && ::read(report[0], &result, sizeof result) != sizeof result) result = {};
  ::close(report[0]);
  return result;
}

TEST(WaitForParentExitOnLinux, ReturnsWhenTheParentEnds) {
  WatchReport report = watchRealParent({.lifetimeMs = 400});
  EXPECT_TRUE(report.parentGone);
  // Less than the 400 ms lifetime, because the guard's clock starts some time after the parent's
  // sleep may have begun.
  EXPECT_GE(report.waited, 0.2);  // it did block
  EXPECT_LT(report.waited, 30.0);
}

TEST(WaitForParentExitOnLinux, DoesNotBlockForAParentAlreadyGone) {
  WatchReport report = watchRealParent({.lifetimeMs = 0, .waitForReparentFirst = true});
  EXPECT_TRUE(report.parentGone);
  EXPECT_GE(report.waited, 0.0);
  EXPECT_LT(report.waited, 5.0);
}

TEST(WaitForParentExitOnLinux, OutlivesAParentItCannotWatchForWantOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  WatchReport report = watchRealParent({.lifetimeMs = 1500, .oneFreeDescriptor = true});
  EXPECT_TRUE(report.parentGone);
  // Polling asks at about 0, 1 and 2 s, so a parent living 1.5 s is found gone near 2 s. Returning
  // at the failed registration would give almost 0.
  EXPECT_GE(report.waited, 1.2);
  EXPECT_LT(report.waited, 30.0);
}

// Runs readParentMessage in a child whose standard input is `input`; gives what it read.
std::vector<std::uint8_t> readMessageFrom(int input) {
  int result[2];
  if (::pipe(result) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input, 0);
    // Uses the system's calls on descriptor 0, which is now a copy of `input`.
    std::unique_ptr<platform::Processes> processes = platform::makeSystemProcesses();
    std::vector<std::uint8_t> message = readParentMessage(*processes);
    // At most about 4 KiB are written, which fits in an empty pipe, so the child can end before
    // the test reads.
    ssize_t ignored = ::write(result[1], message.data(), message.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(result[1]);
  std::vector<std::uint8_t> message;
  std::uint8_t chunk[8192];
  // Reads until end of file, which comes when the child ends, since the test's own write end is
  // closed by then.
  for (ssize_t count; (count = ::read(result[0], chunk, sizeof chunk)) > 0;) {
    message.insert(message.end(), chunk, chunk + count);
  }
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  return message;
}

TEST(ReadParentMessageOnLinux, NeverBlocksOnAPipeStillHeldOpen) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);  // this process keeps the write end open, with nothing in it
  auto start = std::chrono::steady_clock::now();
  // No end of file can come here, as the write end is open in the child too. A blocking read would
  // hang.
  EXPECT_TRUE(readMessageFrom(pipe[0]).empty());
  EXPECT_LT(secondsSince(start), 30.0);

  ASSERT_EQ(::write(pipe[1], "xq\n", 3), 3);
  // O_NONBLOCK belongs to the open pipe that both processes share, so this second child starts
  // with it already set.
  EXPECT_EQ(readMessageFrom(pipe[0]), (std::vector<std::uint8_t>{'x', 'q', '\n'}));
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(ReadParentMessageOnLinux, ReadsAtMostFourKibibytesOfALongMessage) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  std::string text(5000, 'x');
  // The quit byte lies beyond the first 4096 bytes and must not be seen.
  text[4500] = 'q';
  ASSERT_EQ(::write(pipe[1], text.data(), text.size()), 5000);
  ::close(pipe[1]);
  std::vector<std::uint8_t> message = readMessageFrom(pipe[0]);
  ::close(pipe[0]);
  EXPECT_EQ(message.size(), 4096u);
  EXPECT_FALSE(holdsQuitByte(message));
}

}  // namespace
}  // namespace kavelin
