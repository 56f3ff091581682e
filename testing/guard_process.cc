/*
 * Runs the guard under a short-lived parent process, so that tests can end that parent and see
 * what the guard does. GuardUnderParent forks the parent, which starts the guard, reports its pid
 * over one pipe and waits on another until endParent closes it. The guard's standard error
 * normally comes back through a third pipe, and /proc tells when the guard has settled into its
 * wait. The guard becomes the test's child once its parent is gone, so waitForGuard must follow
 * endParent. Other functions run the guard or the simulator tool as a direct child and collect its
 * output.
 */
#include "testing/guard_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#if !defined(KAVELIN_GUARD_EXECUTABLE) || !defined(KAVELIN_SIM_EXECUTABLE)
#error "KAVELIN_GUARD_EXECUTABLE and KAVELIN_SIM_EXECUTABLE must name the built programs"
#endif

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// argv points into `program` and `arguments`, which live until execv replaces the process. If that
// fails, _exit ends the forked copy of the test without running its exit handlers, and the status
// is 127.
[[noreturn]] void execProgram(const std::string& executable, std::string program,
                              const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  ::_exit(127);
}


std::string procFile(pid_t pid, const char* name) {
  int descriptor = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {};
  std::string text = readAll(descriptor);
  ::close(descriptor);
  return text;
}

bool runsStill(pid_t pid) {
  std::string stat = procFile(pid, "stat");
  // The program name in brackets may hold brackets itself, so the last ')' ends it and the state
  // letter stands two further on: "42 (a) b) S 7" gives 'S'. Empty text, as from a process that is
  // gone, counts as ended.
  std::string::size_type end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// The calls the guard blocks in while its parent lives: the exit watch's epoll wait, or the
// sleep between two looks at its parent id when it has no watch.
bool isParentWait(long call) {
  switch (call) {
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
#ifdef SYS_nanosleep
    case SYS_nanosleep:
#endif
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
    case SYS_epoll_pwait:
    case SYS_clock_nanosleep:
      return true;
    default:
      return false;
  }
}

// How the guard stands: blocked waiting for its parent, ended (or a zombie), or neither.
enum class GuardStage { elsewhere, waiting, ended };

GuardStage guardStage(pid_t pid) {
  if (!runsStill(pid)) return GuardStage::ended;
  // "running", or the number of the call it is blocked in; empty when it may not be read.
  std::string call = procFile(pid, "syscall");
  if (!call.empty()) {
    if (call.rfind("running", 0) == 0) return GuardStage::elsewhere;
    // strtol stops at the blank after the call's number: "230 0x1 ..." gives 230, which is
    // clock_nanosleep on x86-64. A process blocked outside a call shows -1, which matches no case.
    return isParentWait(std::strtol(call.c_str(), nullptr, 10)) ? GuardStage::waiting : GuardStage::elsewhere;
  }
  // The kernel function it sleeps in; a part of the name is enough, so "do_epoll_wait" and
  // "hrtimer_nanosleep" both match.
  std::string wchan = procFile(pid, "wchan");
  bool waits = wchan.find("epoll_wait") != std::string::npos || wchan.find("nanosleep") != std::string::npos;
  return waits ? GuardStage::waiting : GuardStage::elsewhere;
}

// Generous: on two loaded cores a guard may take seconds to reach its wait.
bool waitUntilWaiting(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    // An ended guard stops the wait too, so true does not prove that it still lives.
    if (guardStage(pid) != GuardStage::elsewhere) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(1000);
  }
}

}  // namespace

bool waitUntilGuardWaits(int pid) { return waitUntilWaiting(pid); }

void chooseSimulator(bool simulator) {
  if (simulator) {
    ::setenv("KAVELIN_SIMULATOR", "1", 1);
  } else {
    ::unsetenv("KAVELIN_SIMULATOR");
  }
}

std::string readAll(int descriptor) {
  std::string text;
  char chunk[4096];
  for (ssize_t count; (count = ::read(descriptor, chunk, sizeof chunk)) != 0;) {
    // An interrupted read is not the end of the text. Another error is, and what was read so far
    // is returned.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

// Polls so that the deadline can be kept. Gives the raw wait status (exit code 3 is 768), or -1
// when waitpid fails or the deadline passes; in the latter case the process is killed and reaped
// first.
int waitStatus(int pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    ::usleep(1000);
  }
}

// In a layout '9' stands for one digit and '*' for one or more; other characters stand for
// themselves. "99:* s" on "07:123 s end" gives 8, the length matched. '*' takes every digit it
// meets, so a '9' right after it cannot match.
std::optional<std::size_t> layoutPrefix(std::string_view text, std::string_view layout) {
  std::size_t at = 0;
  for (char expected : layout) {
    auto digit = [&] { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    if (expected == '9' || expected == '*') {
      if (!digit()) return std::nullopt;
      ++at;
      while (expected == '*' && digit()) ++at;
    } else if (at >= text.size() || text[at++] != expected) {
      return std::nullopt;
    }
  }
  return at;
}

bool matchesLayout(std::string_view text, std::string_view layout) { return layoutPrefix(text, layout) == text.size(); }

namespace {

// Fills a pipe up through its write end, leaving that end blocking as it was.
void fillPipe(int writeEnd) {
  // Non-blocking during the fill, so that writing to the full pipe fails instead of hanging. The
  // guard will share this open pipe end and its flags, so they are put back afterwards.
  int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  char chunk[4096] = {};
  while (::write(writeEnd, chunk, sizeof chunk) > 0) {
  }
  ::fcntl(writeEnd, F_SETFL, flags);
}

// In the guard's process before the exec: the descriptors the script asks for.
void limitDescriptors(const ParentScript& script) {
  // Must run after descriptors 0 and 2 are redirected, because everything from 3 up is closed
  // here.
  if (script.descriptorLimit == 0 && !script.leakedDescriptors) return;
  ::close_range(3, ~0u, 0);
  if (script.descriptorLimit != 0) {
    rlimit limit{script.descriptorLimit, script.descriptorLimit};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (script.leakedDescriptors) {
    int last = -1;
    // Opens until the limit stops it, without O_CLOEXEC so that the descriptors survive the exec,
    // then frees one. With 0 to 2 open and a limit of 8, it opens 3 to 7 and closes 7.
    for (int next; (next = ::open("/dev/null", O_RDONLY)) >= 0;) last = next;
    if (last >= 0) ::close(last);
  }
}

}  // namespace

GuardUnderParent::GuardUnderParent(const ParentScript& script) : endOnceGuardWaits_(script.endOnceGuardWaits) {
  // The guard outlives its parent; as subreaper the test gets it back and learns its status.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string executable = script.executable.empty() ? KAVELIN_GUARD_EXECUTABLE : script.executable;

  int log[2], report[2], release[2];
  if (::pipe2(log, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
  if (script.standardError == ParentScript::StandardError::fullNeverRead) fillPipe(log[1]);
  parent_ = ::fork();
  if (parent_ == 0) {
    ::close(release[1]);
    // Becomes the guard's standard input, which ends with the parent unless another process holds
    // the write end. The guard must close its own copy of that end, or its input would never end.
    int message[2];
    if (::pipe(message) != 0) ::_exit(1);
    int standardError = log[1];
    int parentsReader = -1;  // kept until the parent ends, with it the pipe's only reader
    if (script.standardError == ParentScript::StandardError::readByParentOnly) {
      int own[2];
      if (::pipe2(own, O_CLOEXEC) != 0) ::_exit(1);
      standardError = own[1];
      parentsReader = own[0];
    }
    std::vector<std::string> arguments = script.arguments;
    if (arguments.empty()) arguments = {"--parent", std::to_string(::getpid())};
    pid_t guard = ::fork();
    if (guard == 0) {
      ::dup2(message[0], 0);
      ::dup2(standardError, 2);
      ::close(message[0]);
      ::close(message[1]);
      limitDescriptors(script);
      chooseSimulator(script.simulator);
      if (script.inGuardBeforeExec) script.inGuardBeforeExec();
      execProgram(executable, "KavelinGuard", arguments);
    }
    ::close(message[0]);
    ::close(log[1]);
    if (standardError != log[1]) ::close(standardError);
    if (script.pipeHeldElsewhere && ::fork() == 0) {
      if (parentsReader >= 0) ::close(parentsReader);
      int quiet = ::open("/dev/null", O_WRONLY);  // lets the test runner see the test's output end
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::sleep(20);  // keeps the write end open long after the parent is gone
      ::_exit(0);
    }
    // The pid goes out before the message, so the constructor need not wait for the guard to read
    // a long one.
    ssize_t ignored = ::write(report[1], &guard, sizeof guard);
    if (!script.message.empty()) ignored = ::write(message[1], script.message.data(), script.message.size());
    (void)ignored;
    char byte = 0;
    // Ends at end of file, when the test closes its write end. This process closed its own copy at
    // the start, or it would wait on itself.
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (script.end == ParentScript::End::kill) ::raise(SIGKILL);
    ::_exit(0);
  }
  ::close(log[1]);
  ::close(report[1]);
  ::close(release[0]);
  release_ = release[1];
  if (script.standardError == ParentScript::StandardError::fullNeverRead) {
    // Kept open although it is not read: without a reader the guard's writes would fail instead of
    // block.
    unreadLog_ = log[0];
  } else {
    log_ = log[0];
  }
  pid_t guard = 0;
  // The test has closed its copy of the write end, so a parent that exits early gives end of file
  // here rather than a hang.
  if (parent_ > 0 && ::read(report[0], &guard, sizeof guard) == sizeof guard) guard_ = guard;
  ::close(report[0]);
}

GuardUnderParent::~GuardUnderParent() {
  endParent();
  if (log_ >= 0) ::close(log_);
  if (unreadLog_ >= 0) ::close(unreadLog_);
}

bool GuardUnderParent::waitUntilGuardWaits() {
  if (guardWaited_ || guard_ <= 0) return guardWaited_;
  guardWaited_ = waitUntilWaiting(guard_);
  EXPECT_TRUE(guardWaited_) << "guard " << guard_ << " never blocked in its wait for its parent";
  return guardWaited_;
}

void GuardUnderParent::endParent() {
  // The destructor calls this again, so a repeated call must do nothing.
  if (ended_) return;
  ended_ = true;
  if (endOnceGuardWaits_) waitUntilGuardWaits();
  if (release_ >= 0) ::close(release_);
  if (parent_ > 0) ::waitpid(parent_, nullptr, 0);
}

int GuardUnderParent::waitForGuard(Clock::time_point deadline) {
  return guard_ > 0 ? waitStatus(guard_, deadline) : -1;
}

std::string GuardUnderParent::logSoFar() {
  char chunk[4096];
  // A timeout of 0 takes what is there without waiting. poll also returns 1 for a closed pipe,
  // where the zero count from read ends the loop.
  for (pollfd ready{log_, POLLIN, 0}; log_ >= 0 && ::poll(&ready, 1, 0) == 1;) {
    ssize_t count = ::read(log_, chunk, sizeof chunk);
    if (count <= 0) break;
    logRead_.append(chunk, static_cast<std::size_t>(count));
  }
  return logRead_;
}

std::string GuardUnderParent::log() {
  // Reads to end of file and so blocks while a process holds the write end; call it once the guard
  // has ended. What logSoFar already took comes first.
  std::string text = logRead_ + (log_ >= 0 ? readAll(log_) : std::string());
  if (log_ >= 0) ::close(log_);
  log_ = -1;
  return text;
}

GuardRun runGuardUnderParent(const ParentScript& script, std::chrono::seconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  GuardUnderParent started(script);
  GuardRun run;
  run.parentPid = started.parentPid();
  // A lifetime of 300 gives two sleeps of 150000 microseconds, with the look at the guard and its
  // log between them.
  useconds_t halfLife = static_cast<useconds_t>(script.lifetime.count()) * 500;
  if (started.guardPid() > 0) {
    if (script.endOnceGuardWaits) started.waitUntilGuardWaits();
    if (script.whileParentLives) script.whileParentLives(started.parentPid());
    ::usleep(halfLife);
    run.aliveWhileParentLived = runsStill(started.guardPid());
    run.logWhileParentLived = started.logSoFar();
    ::usleep(halfLife);
  }
  started.endParent();
  Clock::time_point parentEnd = Clock::now();
  if (started.guardPid() > 0) {
    int status = started.waitForGuard(deadline);
    // A guard ended by a signal or at the deadline leaves run.status as it was.
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.secondsAfterParentEnd = std::chrono::duration<double>(Clock::now() - parentEnd).count();
  }
  run.log = started.log();
  return run;
}

GuardRun runGuardDirectly(const std::vector<std::string>& arguments, std::chrono::seconds timeout) {
  int log[2];
  if (::pipe2(log, O_CLOEXEC) != 0) return {};
  pid_t guard = ::fork();
  if (guard == 0) {
    ::dup2(log[1], 2);
    int empty = ::open("/dev/null", O_RDONLY);
    ::dup2(empty, 0);
    chooseSimulator(true);
    execProgram(KAVELIN_GUARD_EXECUTABLE, "KavelinGuard", arguments);
  }
  ::close(log[1]);
  GuardRun run;
  int status = waitStatus(guard, Clock::now() + timeout);
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  // Read after the wait, because reading first would block until the guard ended and the timeout
  // could not act.
  run.log = readAll(log[0]);
  ::close(log[0]);
  return run;
}

ToolRun runSimTool(const std::vector<std::string>& words, bool simulator) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t tool = ::fork();
  if (tool == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    chooseSimulator(simulator);
    execProgram(KAVELIN_SIM_EXECUTABLE, "kavelin-sim", words);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Errors are short; drain standard error only once standard output has ended.
  ToolRun run;
  run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (tool > 0 && ::waitpid(tool, &status, 0) == tool && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

void sim(const std::vector<std::string>& words) {
  ToolRun run = runSimTool(words);
  // ASSERT_EQ leaves this function alone, so the caller goes on after a failure.
  ASSERT_EQ(run.status, 0) << words.at(0) << (words.size() > 1 ? " " + words[1] : "") << ": " << run.err;
}

nlohmann::json simState(const std::string& area) {
  ToolRun run = runSimTool({area, "show", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // With exceptions turned off, output that is not JSON gives a discarded value instead of a
  // throw.
  return nlohmann::json::parse(run.out, nullptr, false);
}

// One device gets a mute on element 0 and the other a volume on element 1, so a run meets both
// properties.
void setUpScenarioHardware() {
  sim({"audio", "add-device", "41", "BuiltInSpeakerDevice"});
  sim({"audio", "set", "41", "0", "mute", "1"});
  sim({"audio", "add-device", "52", "USB-Headset"});
  sim({"audio", "set", "52", "1", "volume", "0"});
  sim({"bluetooth", "present", "off"});
  sim({"bluetooth", "switch-on-delay", "0.2"});
}

}  // namespace testing_support
