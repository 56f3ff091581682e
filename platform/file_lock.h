#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class Files;

// How long a writer waits for another process's lock before it writes without it.
inline constexpr std::chrono::milliseconds kLockWait{2000};
// How long a writer waits behind a queue of others that keep replacing the file (lockQueued).
inline constexpr std::chrono::seconds kQueueWait{30};

// The one spelling of a path that lock names are made from, so that every writer of a file
// names the same lock whatever way it joined the path: no doubled or trailing slashes, no
// "." components ("/a//b/./c/" is "/a/b/c"). ".." is kept: it cannot be removed without
// asking the file system.
std::string canonicalPath(std::string_view path);

// Where the lock that guards `path` lives: in $XDG_RUNTIME_DIR/kavelin/ (the name is the
// canonical path with '%' and '/' escaped, plus ".lock") when the variable is set and
// absolute, names a folder, and that folder's "kavelin" is (or is made, 0700) a real folder
// of the runtime folder's owner; else, and when the name would pass 255 bytes, beside the
// file as "<canonical path>.lock". Runtime files belong in the runtime folder, and lock files
// would otherwise pile up beside the user's configuration.
std::string lockPathFor(const std::string& path);
// The lock beside the file, "<canonical path>.lock": the fallback.
std::string lockPathBeside(const std::string& path);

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

// The lock of a file that its holders replace, for writers that may queue for it: waits as
// FileLock does, and again for as long as the file keeps changing meanwhile, up to
// `queueWait`. A holder that keeps the lock for a whole lock wait without the file changing is
// stuck, and the lock is then given up on; a queue of writers that moves, each one replacing
// the file in turn, is waited for. The file is looked at through `files`.
FileLock lockQueued(Files& files, const std::string& path, std::chrono::milliseconds queueWait = kQueueWait);

}  // namespace platform
