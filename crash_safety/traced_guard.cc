#include "crash_safety/traced_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace crash_safety {
namespace {

using Clock = std::chrono::steady_clock;

// Runs strace, found on the PATH, with `words` as its argument vector.
[[noreturn]] void execStrace(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp("strace", argv.data());
  ::_exit(127);
}

// Reads strace's messages until it reports the attach, fails, or time runs out.
std::string readUntilAttached(int descriptor, Clock::time_point deadline) {
  std::string said;
  while (said.find("attached") == std::string::npos && Clock::now() < deadline) {
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t count = ::read(descriptor, chunk, sizeof chunk);
    if (count <= 0) break;  // strace has ended without attaching
    said.append(chunk, static_cast<std::size_t>(count));
  }
  return said;
}

// The names of the calls in an strace log, one per call begun: a call that strace shows in
// two halves ("<unfinished ...>", then "<... resumed>") counts once. The wait for the parent
// is left out: whether strace sees it begin depends on the moment of the attach.
std::vector<std::string> callsIn(const std::string& path) {
  std::vector<std::string> calls;
  std::ifstream log(path);
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    std::string pid, rest;
    words >> pid;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest.rfind("<...", 0) == 0 || rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0) continue;
    std::string::size_type open = rest.find('(');
    if (open == std::string::npos || open == 0) continue;
    std::string call = rest.substr(0, open);
    if (call == "epoll_wait" || call == "epoll_pwait") continue;
    calls.push_back(call);
  }
  return calls;
}

}  // namespace

std::optional<std::string> tracingUnavailable() {
  pid_t probe = ::fork();
  if (probe == 0) {
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    execStrace({"strace", "-V"});
  }
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "strace is not installed";
  }
  std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
  int level = 0;
  if (scope >> level && level >= 3) return "ptrace is switched off (kernel.yama.ptrace_scope is 3)";
  return std::nullopt;
}

std::string killAt(const std::vector<std::string>& calls, std::size_t index) {
  long occurrence = std::count(calls.begin(), calls.begin() + static_cast<long>(index) + 1, calls[index]);
  return calls[index] + ":signal=KILL:when=" + std::to_string(occurrence);
}

TracedRun runTracedGuard(const std::string& injection, const std::function<void(pid_t parent)>& whileParentLives,
                         std::chrono::seconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  TracedRun run;
  // Ends without a word on the pipe, once released: not an orderly quit.
  testing_support::GuardUnderParent started(testing_support::ParentScript{});
  pid_t guard = started.guardPid();
  run.guardPid = guard;

  pid_t strace = -1;
  int straceSaid = -1;
  std::string tracePath;
  if (guard > 0) {
    // Attached any sooner, strace would also count and kill at the calls before the wait.
    started.waitUntilGuardWaits();
    tracePath = testing_support::testRoot() + "/strace." + std::to_string(guard);
    int said[2];
    if (::pipe2(said, O_CLOEXEC) == 0) {
      strace = ::fork();
      if (strace == 0) {
        ::dup2(said[1], 2);
        int quiet = ::open("/dev/null", O_RDWR);
        ::dup2(quiet, 0);
        ::dup2(quiet, 1);
        std::vector<std::string> words{"strace", "-f", "-o", tracePath, "-e", std::string("trace=") + kFileCalls};
        if (!injection.empty()) words.push_back("--inject=" + injection);
        words.insert(words.end(), {"-p", std::to_string(guard)});
        execStrace(words);
      }
      ::close(said[1]);
      straceSaid = said[0];
      std::string message = readUntilAttached(straceSaid, deadline);
      run.attached = message.find("attached") != std::string::npos;
      if (!run.attached) run.straceError = message;
    }
    if (whileParentLives) whileParentLives(started.parentPid());
  }
  started.endParent();

  if (guard > 0) {
    int status = started.waitForGuard(deadline);
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  }
  if (strace > 0) testing_support::waitStatus(strace, deadline);
  if (straceSaid >= 0) {
    if (!run.attached) run.straceError += testing_support::readAll(straceSaid);
    ::close(straceSaid);
  }
  run.log = started.log();
  if (!tracePath.empty()) {
    run.calls = callsIn(tracePath);
    ::unlink(tracePath.c_str());
  }
  return run;
}

}  // namespace crash_safety
