#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs the built guard under a stand-in parent, with strace attached to the guard while it
// waits for that parent, so that the rest of its run can be traced or killed at one call.
namespace crash_safety {

// The calls strace counts and may kill at: every call on a path or a descriptor.
inline constexpr const char* kFileCalls = "%file,%desc";

struct TracedRun {
  pid_t guardPid = 0;
  bool attached = false;       // strace got hold of the guard before its parent ended
  std::string straceError;     // what strace said when it did not
  std::optional<int> status;   // the guard's exit status, if it exited
  int signal = 0;              // the signal that ended it, if one did
  std::vector<std::string> calls;  // the file calls of the run after the attach, in order
  std::string log;
};

// Whether strace is installed and may attach to a process of ours; otherwise why not.
std::optional<std::string> tracingUnavailable();

// `injection`: an strace --inject value, or empty to trace only. `whileParentLives` runs
// once the guard waits, before the parent ends (the place to write a mark for it).
TracedRun runTracedGuard(const std::string& injection, const std::function<void(pid_t parent)>& whileParentLives,
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// The --inject value that kills the guard at the call in position `index` (from 0) of
// `calls`: that call's name, at its own count of occurrences so far.
std::string killAt(const std::vector<std::string>& calls, std::size_t index);

}  // namespace crash_safety
