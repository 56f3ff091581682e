#pragma once

#include <chrono>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// How long a writer waits for another process's lock before it writes without it.
inline constexpr std::chrono::milliseconds kLockWait{2000};

// Where the lock that guards `path` lives: in $XDG_RUNTIME_DIR/kavelin/ when that folder is
// set (the name is `path` with '%' and '/' escaped), else beside the file as "<path>.lock".
// Runtime files belong in the runtime folder, and lock files would otherwise pile up beside
// the user's configuration.
std::string lockPathFor(const std::string& path);

// An exclusive advisory lock (flock) on the lock file of a path, held until destruction.
// Taking it waits at most `wait`: a process that holds the lock for longer (stuck, or
// hostile) must not stop the writer, which then goes on without it; the atomic rename still
// keeps the file whole, only a concurrent change may be lost.
class FileLock {
 public:
  explicit FileLock(const std::string& path, std::chrono::milliseconds wait = kLockWait);
  // Whether the lock was had within the wait.
  bool held() const { return held_; }

 private:
  UniqueFd descriptor_;
  bool held_ = false;
};

}  // namespace platform
